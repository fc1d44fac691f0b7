// Chinese names of countries and their subdivisions, from Debian's iso-codes
// data and its zh_CN translations, with the English names as the fallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::server {

struct RegionNamesPaths {
    std::string iso_codes_json_dir = "/usr/share/iso-codes/json";
    std::string locale_dir = "/usr/share/locale";  // holds zh_CN/LC_MESSAGES/iso_3166-*.mo
};

class RegionNames {
public:
    // std::nullopt with *error set when the iso-codes files cannot be read.
    static std::optional<RegionNames> Load(const RegionNamesPaths& paths, std::string* error);

    // Names are views into these names, or the caller's own text where they
    // have none: a reply appends them without a copy.

    // "美国" for "US"; the English name where no translation exists; the code
    // itself for a code iso-codes does not know. UTF-8.
    std::string_view Country(std::string_view alpha2) const;
    // "United States" for "US"; the code itself for a code iso-codes does not know.
    std::string_view CountryEnglish(std::string_view alpha2) const;

    // The Chinese name of a subdivision that the location data names in
    // English ("Guangdong" in CN gives "广东省"), or that English name when no
    // subdivision matches or no translation exists. UTF-8.
    std::string_view Subdivision(std::string_view alpha2, std::string_view english) const;

private:
    // What a folded English name ("guangdong") finds among one country's
    // subdivisions, worked out at load so that naming one costs a look-up.
    struct SubdivisionMatch {
        bool exact = false;            // a subdivision is called that
        std::string chinese;           // its translation, or empty
        int starting = 0;              // subdivisions whose names start with these words ("guangdong sheng")
        std::string starting_chinese;  // the translation of the last of them
    };
    void AddSubdivision(const std::string& country, const std::string& key, const std::string& chinese);

    // Looked up by a view of the record's text, with no string made for it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    template <typename Value>
    using ByText = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
    ByText<std::string> countries_;          // "US" -> display name
    ByText<std::string> english_countries_;  // "US" -> "United States"
    ByText<ByText<SubdivisionMatch>> subdivisions_;  // by country, then by folded name and its leading words
};

}  // namespace corvane::server
