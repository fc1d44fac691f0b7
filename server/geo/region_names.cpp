#include "geo/region_names.h"

#include <boost/json.hpp>

#include "geo/file_bytes.h"
#include "geo/mo_catalog.h"

namespace corvane::server {
namespace {

constexpr std::string_view kTranslationLocale = "zh_CN";

std::optional<boost::json::value> ReadJson(const std::string& path, std::string* error) {
    const auto text = ReadFileBytes(path, error);
    if (!text) return std::nullopt;
    boost::system::error_code code;
    auto value = boost::json::parse(*text, code);
    if (code) {
        *error = path + ": " + code.message();
        return std::nullopt;
    }
    return value;
}

std::string StringField(const boost::json::object& object, std::string_view name) {
    const auto* value = object.if_contains(name);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->as_string());
}

// Lower case ASCII, letters and digits only, words split by one space, so that
// "Ningxia Huizu" and "ningxia-huizu" meet.
// Letters are tested as ASCII, as the C locale the service runs in has them,
// without a locale call per character: a reply folds its region's name.
std::string Fold(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    bool gap = false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool upper = byte >= 'A' && byte <= 'Z';
        if (upper || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte >= 0x80) {
            if (gap && !folded.empty()) folded += ' ';
            gap = false;
            folded += upper ? static_cast<char>(byte - 'A' + 'a') : c;
        } else {
            gap = true;
        }
    }
    return folded;
}

// Where the location data uses an English name that is not the start of the
// iso-codes name: the start of that name instead.
struct SubdivisionAlias {
    std::string_view country, data_name, iso_name;
};
constexpr SubdivisionAlias kAliases[] = {
    {"CN", "Inner Mongolia", "Nei Mongol"},
    {"CN", "Tibet", "Xizang"},
};

std::string_view Alias(std::string_view country, std::string_view name) {
    for (const auto& alias : kAliases) {
        if (alias.country == country && alias.data_name == name) return alias.iso_name;
    }
    return name;
}

std::string Translate(const MoCatalog& catalog, const std::string& english) {
    const auto found = catalog.find(english);
    return found == catalog.end() ? std::string() : found->second;
}

}  // namespace

std::optional<RegionNames> RegionNames::Load(const RegionNamesPaths& paths, std::string* error) {
    const std::string messages =
        paths.locale_dir + "/" + std::string(kTranslationLocale) + "/LC_MESSAGES/";
    const auto countries_json = ReadJson(paths.iso_codes_json_dir + "/iso_3166-1.json", error);
    if (!countries_json) return std::nullopt;
    const auto subdivisions_json = ReadJson(paths.iso_codes_json_dir + "/iso_3166-2.json", error);
    if (!subdivisions_json) return std::nullopt;
    const auto country_catalog = ReadMoCatalog(messages + "iso_3166-1.mo", error);
    if (!country_catalog) return std::nullopt;
    const auto subdivision_catalog = ReadMoCatalog(messages + "iso_3166-2.mo", error);
    if (!subdivision_catalog) return std::nullopt;

    RegionNames names;
    const auto* country_list = countries_json->as_object().if_contains("3166-1");
    const auto* subdivision_list = subdivisions_json->as_object().if_contains("3166-2");
    if (country_list == nullptr || !country_list->is_array() || subdivision_list == nullptr ||
        !subdivision_list->is_array()) {
        *error = "the iso-codes files have an unexpected layout";
        return std::nullopt;
    }
    for (const auto& entry : country_list->as_array()) {
        if (!entry.is_object()) continue;
        const auto& object = entry.as_object();
        const std::string code = StringField(object, "alpha_2");
        const std::string english = StringField(object, "name");
        if (code.empty() || english.empty()) continue;
        std::string chinese = Translate(*country_catalog, english);
        names.countries_[code] = chinese.empty() ? english : chinese;
        names.english_countries_[code] = english;
    }
    for (const auto& entry : subdivision_list->as_array()) {
        if (!entry.is_object()) continue;
        const auto& object = entry.as_object();
        const std::string code = StringField(object, "code");  // "CN-GD"
        const std::string english = StringField(object, "name");
        const auto dash = code.find('-');
        if (dash == std::string::npos || english.empty()) continue;
        const std::string key = Fold(english);
        if (key.empty()) continue;
        names.AddSubdivision(code.substr(0, dash), key, Translate(*subdivision_catalog, english));
    }
    return names;
}

std::string_view RegionNames::Country(std::string_view alpha2) const {
    const auto found = countries_.find(alpha2);
    return found == countries_.end() ? alpha2 : std::string_view(found->second);
}

std::string_view RegionNames::CountryEnglish(std::string_view alpha2) const {
    const auto found = english_countries_.find(alpha2);
    return found == english_countries_.end() ? alpha2 : std::string_view(found->second);
}

void RegionNames::AddSubdivision(const std::string& country, const std::string& key, const std::string& chinese) {
    auto& matches = subdivisions_[country];
    // The first subdivision of a name is the one it names.
    if (SubdivisionMatch& exact = matches[key]; !exact.exact) {
        exact.exact = true;
        exact.chinese = chinese;
    }
    // The location data names subdivisions without their kind ("Guangdong"
    // for "Guangdong Sheng"): each of the name's leading words stands for it,
    // as long as no other subdivision starts with the same words.
    for (auto space = key.find(' '); space != std::string::npos; space = key.find(' ', space + 1)) {
        SubdivisionMatch& start = matches[key.substr(0, space)];
        ++start.starting;
        start.starting_chinese = chinese;
    }
}

std::string_view RegionNames::Subdivision(std::string_view alpha2, std::string_view english) const {
    const auto country = subdivisions_.find(alpha2);
    if (country == subdivisions_.end()) return english;
    const auto found = country->second.find(Fold(Alias(alpha2, english)));
    if (found == country->second.end()) return english;
    // An exact match wins, else the one name that starts with the same words.
    const SubdivisionMatch& match = found->second;
    if (match.exact) return match.chinese.empty() ? english : std::string_view(match.chinese);
    if (match.starting == 1 && !match.starting_chinese.empty()) return match.starting_chinese;
    return english;
}

}  // namespace corvane::server
