// Plain-text tables for people at a terminal: columns padded to their widest
// cell as a terminal shows it (a Chinese character takes two columns).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::admin {

class TextTable {
public:
    explicit TextTable(std::vector<std::string> headings) { rows_.push_back(std::move(headings)); }
    void Add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    std::size_t Rows() const { return rows_.size() - 1; }
    // Headings and rows, two spaces between columns, no trailing blanks.
    void Print(std::ostream& out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// Columns a terminal gives the UTF-8 text.
std::size_t DisplayWidth(std::string_view text);

}  // namespace corvane::admin
