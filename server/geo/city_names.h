// Chinese names for the location data's romanised city names, from the table
// scripts/build-city-names.mjs builds at fetch time. Held in a hash table made
// at load, so that naming a city costs a few look-ups, never a search.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::server {

struct CityRecord;

// A city's name as it is shown, in up to four pieces that are views into the
// table and the record ("合肥市", " ", "蜀山区"): a reply writes the pieces
// one after another, with no string put together for it.
struct CityName {
    std::array<std::string_view, 4> pieces;

    std::string Joined() const;
};

class CityNames {
public:
    // Reads the table (rows "country\tregion\tparent\tkey\tchinese\tlat\tlon",
    // the parent being the Chinese name of the division a row lies in);
    // std::nullopt with *error set when the file cannot be read or a row is bad.
    static std::optional<CityNames> Load(const std::string& path, std::string* error);

    // The record's city in Chinese where the table names it unambiguously,
    // else the data's own name. "Hefei (Shushan Qu)" reads "合肥市 蜀山区"; a
    // part without a Chinese name stays as it is, in brackets: "合肥市 (Xilu)".
    // Lives as long as both the table and the record.
    CityName Name(const CityRecord& record) const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string_view chinese;
        bool placed = false;  // gazetteer rows: only near this place
        float latitude = 0, longitude = 0;
    };
    const Entry* Find(const CityRecord& record, std::string_view region, std::string_view parent,
                      std::string_view key) const;

    // Keys "country\tregion\tparent\tkey" and names are views into text_,
    // which stays put when the table moves.
    // What the table holds for each two-letter country, so that a record of a
    // country without rows costs no look-up, and one without regional rows
    // costs one per name.
    enum CountryRows : std::uint8_t { kNoRows = 0, kCountryRows = 1, kRegionRows = 2 };
    static constexpr std::size_t kCountrySlots = 26 * 26;
    static std::size_t CountrySlot(std::string_view code);
    std::array<std::uint8_t, kCountrySlots + 1> countries_{};  // the last slot: codes of another form

    std::unique_ptr<const std::string> text_;
    std::unordered_map<std::string_view, Entry> entries_;
};

// ASCII letters lower-cased, digits kept, other ASCII dropped, other bytes
// kept: "Xi'an" and "XIAN" both give "xian". The table's keys are folded alike.
std::string FoldName(std::string_view name);

}  // namespace corvane::server
