/*
 * Measures UTF-8 text in terminal columns and prints a TextTable. DisplayWidth decodes each
 * character and counts two columns for one in the East Asian wide ranges and one for any other.
 * Print first sizes every column to its widest cell, then pads each row's cells to those widths.
 */
#include "admin/text_table.h"

#include <algorithm>
#include <cstdint>

namespace corvane::admin {
namespace {

// East Asian wide and fullwidth ranges: Hangul Jamo, CJK and its punctuation,
// Hangul syllables, compatibility ideographs, fullwidth forms, and the
// supplementary ideographic planes.
bool Wide(std::uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, 0xC0–0xDF two, 0xE0–0xEF
        // three, 0xF0 and above four; a stray continuation byte (0x80–0xBF) counts as one
        // character of its own.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Keeps only the lead's payload bits: 0x7F >> 2 = 0x1F for a two-byte lead, 0x0F for
        // three, 0x07 for four.
        std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        // A sequence cut short by the end of the text is decoded from the bytes present; i still
        // advances by the full length, which ends the outer loop.
        for (std::size_t j = 1; j < length && i + j < text.size(); ++j) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        }
        width += Wide(c) ? 2 : 1;
        i += length;
    }
    return width;
}

void TextTable::Print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
        // Rows may differ in cell count; widths grows to the longest row seen, with new columns
        // starting at zero.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    for (const auto& row : rows_) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Every cell but a row's last is padded to its column width plus two: "abc" in a
            // 5-wide column gets 5 - 3 + 2 = 4 spaces.
            if (i + 1 < row.size()) line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

}  // namespace corvane::admin
