/*
 * Loads a tab-separated table of Chinese place names into a hash map and names a CityRecord from
 * it. Each key is country, region, parent and folded romanised name. Name splits the record's city
 * into a head and a bracketed inner part and folds both. It then tries district, township, city,
 * kind-word and sub-place look-ups in turn. Find builds each key on the stack and turns down a
 * placed row lying more than 50 km from the record.
 */
#include "geo/city_names.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "geo/city_database.h"
#include "geo/file_bytes.h"

namespace corvane::server {
namespace {

constexpr char kSeparator = '\t';
// The first four fields form the hash key; line.substr(0, key_end) keeps the tabs between them,
// matching the key Find builds.
constexpr std::size_t kKeyFields = 4;
constexpr std::size_t kFields = 7;
// Bound on a key Find builds; a longer key is never looked up.
constexpr std::size_t kLongestKey = 512;
// How far a record may lie from a gazetteer place and still be that place:
// wide enough for a city's outskirts, narrow enough that a namesake town in
// another part of the country never takes the city's name.
constexpr double kNearKilometres = 50;
// A degree of latitude is about 111.2 km; Near scales longitude degrees by the cosine of the
// latitude.
constexpr double kKilometresPerDegree = 111.2;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180;

// Words the data puts after a name that the gazetteer leaves out.
constexpr std::string_view kKindWords[] = {" District", " City"};

bool ParseFloat(std::string_view text, float* value) {
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return code == std::errc() && end == text.data() + text.size();
}

// Treats the small offsets as a plane: 0.3° north and 0.3° east at latitude 30° give 33.4 km and
// 28.9 km, about 44 km, so they count as near. A record lacking either coordinate is never near.
bool Near(const CityRecord& record, float latitude, float longitude) {
    if (!record.latitude || !record.longitude) return false;
    const double north = (*record.latitude - latitude) * kKilometresPerDegree;
    const double east = (*record.longitude - longitude) * kKilometresPerDegree *
                        std::cos(latitude * kRadiansPerDegree);
    // Compares squared distances, so no square root is needed.
    return north * north + east * east <= kNearKilometres * kNearKilometres;
}

// "Hefei (Shushan Qu)" → {"Hefei", "Shushan Qu"}; no brackets → {name, ""}.
std::pair<std::string_view, std::string_view> SplitBrackets(std::string_view name) {
    const auto open = name.find(" (");
    // Needs at least one character inside the brackets. "Hefei (Shushan Qu)" has size 18 and open
    // 5, so the inner part is substr(7, 18 - 5 - 3 = 10) = "Shushan Qu".
    if (open == std::string_view::npos || name.size() < open + 4 || name.back() != ')') return {name, {}};
    return {name.substr(0, open), name.substr(open + 2, name.size() - open - 3)};
}

}  // namespace

std::string FoldName(std::string_view name) {
    // Apostrophes written as letters' marks ("Chang’an", "Xiʼan") go like "'".
    constexpr std::string_view kApostrophes[] = {"\u2018", "\u2019", "\u02bc"};
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A non-ASCII byte is first matched against the apostrophe marks, which are dropped whole
        // like "'": "Chang’an" folds to "changan".
        if (static_cast<unsigned char>(c) >= 0x80) {
            const auto mark = std::find_if(std::begin(kApostrophes), std::end(kApostrophes),
                                           [&](std::string_view a) { return name.substr(i).starts_with(a); });
            if (mark != std::end(kApostrophes)) {
                i += mark->size() - 1;
                continue;
            }
        }
        if (c >= 'A' && c <= 'Z') {
            folded += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80) {
            folded += c;
        }
    }
    return folded;
}

std::size_t CityNames::CountrySlot(std::string_view code) {
    // Anything but two upper-case ASCII letters goes to the extra slot kCountrySlots; "CN" maps to
    // 2 * 26 + 13 = 65.
    if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') return kCountrySlots;
    return static_cast<std::size_t>(code[0] - 'A') * 26 + static_cast<std::size_t>(code[1] - 'A');
}

std::optional<CityNames> CityNames::Load(const std::string& path, std::string* error) {
    auto text = ReadFileBytes(path, error);
    if (!text) return std::nullopt;
    CityNames names;
    names.text_ = std::make_unique<const std::string>(std::move(*text));
    std::string_view rest = *names.text_;
    std::size_t line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty()) continue;

        std::string_view fields[kFields];
        std::size_t count = 0, start = 0, key_end = 0;
        // Fields past the seventh are ignored; a row with fewer leaves count short and is rejected
        // below.
        for (std::size_t i = 0; i <= line.size() && count < kFields; ++i) {
            if (i == line.size() || line[i] == kSeparator) {
                fields[count++] = line.substr(start, i - start);
                // key_end is the tab after the fourth field.
                if (count == kKeyFields) key_end = i;
                start = i + 1;
            }
        }
        Entry entry{fields[4]};
        // A row counts as placed when either coordinate is given, and then both must parse as
        // floats.
        const bool placed = !fields[5].empty() || !fields[6].empty();
        if (count != kFields || fields[0].empty() || fields[3].empty() || fields[4].empty() ||
            (placed && !(ParseFloat(fields[5], &entry.latitude) && ParseFloat(fields[6], &entry.longitude)))) {
            *error = path + ":" + std::to_string(line_number) + ": not a city name row";
            return std::nullopt;
        }
        entry.placed = placed;
        // emplace keeps the first row for a duplicate key; later rows with that key are ignored.
        names.entries_.emplace(line.substr(0, key_end), entry);
        // Records whether the country has country-wide rows (empty region) or regional ones, so
        // Name can skip look-ups that cannot match.
        names.countries_[CountrySlot(fields[0])] |= fields[1].empty() ? kCountryRows : kRegionRows;
    }
    return names;
}

const CityNames::Entry* CityNames::Find(const CityRecord& record, std::string_view region,
                                        std::string_view parent, std::string_view key) const {
    // Built on the stack: a reply looks up a few keys, and none is long.
    char buffer[kLongestKey];
    std::size_t size = 0;
    // Parts are joined with tabs once the key is non-empty, so an empty region or parent still
    // gets its tab and matches rows whose field is empty.
    for (const std::string_view part : {std::string_view(record.country_code), region, parent, key}) {
        // The +1 counts the tab; a key that would pass 512 bytes gives no match.
        if (size + part.size() + 1 > sizeof buffer) return nullptr;
        if (size > 0) buffer[size++] = kSeparator;
        part.copy(buffer + size, part.size());
        size += part.size();
    }
    const auto found = entries_.find(std::string_view(buffer, size));
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    // Rows without coordinates match anywhere; placed rows match only within kNearKilometres of
    // the record.
    return !entry.placed || Near(record, entry.latitude, entry.longitude) ? &entry : nullptr;
}

// Concatenates the pieces; unused pieces are empty views and add nothing.
std::string CityName::Joined() const {
    std::string joined;
    for (const std::string_view piece : pieces) joined += piece;
    return joined;
}

CityName CityNames::Name(const CityRecord& record) const {
    const std::uint8_t rows = countries_[CountrySlot(record.country_code)];
    // A country with no rows gets the data's own name back with no look-up.
    if (rows == kNoRows) return {record.city};
    // Folded only when the country has regional rows; otherwise region stays empty and find goes
    // straight to country-wide rows.
    const std::string region = (rows & kRegionRows) != 0 ? FoldName(record.region) : std::string();
    // Rows for the region first; gazetteer rows hold for the whole country.
    const auto find = [&](std::string_view parent, std::string_view key) {
        const Entry* entry = region.empty() ? nullptr : Find(record, region, parent, key);
        if (entry == nullptr && (rows & kCountryRows) != 0) entry = Find(record, {}, parent, key);
        return entry;
    };
    const auto [head, inner] = SplitBrackets(record.city);
    const std::string head_key = FoldName(head);
    const std::string inner_key = FoldName(inner);
    const Entry* district = inner_key.empty() ? nullptr : find({}, inner_key);
    // "Haidian (Haidian Qu)", "Zhuji (Zhuji Shi)": one place, named with its kind.
    if (district != nullptr && !head_key.empty() && inner_key.starts_with(head_key)) {
        return {district->chinese};
    }
    // "Jinrongjie (Xicheng District)": a township named inside its district.
    if (district != nullptr && !head_key.empty()) {
        // Looks the head up as a place whose parent is the district's Chinese name.
        if (const Entry* part = find(district->chinese, head_key)) {
            return {district->chinese, " ", part->chinese};
        }
    }
    const Entry* city = head_key.empty() ? nullptr : find({}, head_key);
    // "Neihu District", "Kaohsiung City": the gazetteer names the place alone.
    for (const std::string_view kind : kKindWords) {
        // Each kind word is tried only while no city is found and the head is longer than the
        // word: "Kaohsiung City" retries as "kaohsiung".
        if (city != nullptr || !head.ends_with(kind) || head.size() == kind.size()) continue;
        city = find({}, FoldName(head.substr(0, head.size() - kind.size())));
    }
    if (city == nullptr) {
        if (district == nullptr) return {record.city};
        // With a district but no city, the romanised head follows the district's name in brackets.
        return {district->chinese, " (", head, ")"};
    }
    if (inner.empty()) return {city->chinese};

    // The inner part is looked up with the city as parent; if found, it follows the city after a
    // space, and otherwise the data's own inner text stays in brackets.
    if (const Entry* part = find(city->chinese, inner_key)) return {city->chinese, " ", part->chinese};
    return {city->chinese, " (", inner, ")"};
}

}  // namespace corvane::server
