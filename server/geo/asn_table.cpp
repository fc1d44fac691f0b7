#include "geo/asn_table.h"

#include "geo/file_bytes.h"
#include "geo/network_names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <tuple>
#include <unordered_map>

namespace corvane::server {
namespace {

// One CSV field from the front of `line`: plain, or quoted with "" for a
// quote. A quoted field is unquoted into *unquoted, which the result views.
std::string_view NextField(std::string_view& line, std::string* unquoted) {
    if (!line.empty() && line.front() == '"') {
        std::string& field = *unquoted;
        field.clear();
        std::size_t i = 1;
        for (; i < line.size(); ++i) {
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    break;
                }
            } else {
                field += line[i];
            }
        }
        line.remove_prefix(std::min(line.size(), i + 1));
        if (!line.empty() && line.front() == ',') line.remove_prefix(1);
        return field;
    }
    const auto comma = line.find(',');
    const std::string_view field = line.substr(0, comma);
    line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
    return field;
}

template <typename Integer>
bool ParseNumber(std::string_view text, Integer* value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// An organisation name longer than this is cut (none in the data comes near).
constexpr std::size_t kMaxOrganisationSize = (1u << 24) - 1;

// Stores each distinct organisation name once, with the carrier it names.
class OrganisationPool {
public:
    struct Entry {
        std::uint32_t offset, size;
        std::uint8_t carrier;
    };
    explicit OrganisationPool(std::string& storage) : storage_(storage) {}
    Entry Add(std::string_view name) {
        name = name.substr(0, kMaxOrganisationSize);
        const auto found = entries_.find(name);
        if (found != entries_.end()) return found->second;
        const Entry entry{static_cast<std::uint32_t>(storage_.size()), static_cast<std::uint32_t>(name.size()),
                          CarrierOf(name)};
        storage_ += name;
        // The key views a stable copy: storage_ moves as it grows.
        entries_.emplace(names_.emplace_back(name), entry);
        return entry;
    }

private:
    std::string& storage_;
    std::deque<std::string> names_;
    std::unordered_map<std::string_view, Entry> entries_;
};

template <typename Range>
void SetOrganisation(Range& range, const OrganisationPool::Entry& entry) {
    range.organisation = entry.offset;
    range.organisation_size = entry.size;
    range.carrier = entry.carrier;
}

template <typename Callback>
void ForEachLine(std::string_view text, Callback&& callback) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) callback(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

}  // namespace

AsnTable::V6Number AsnTable::ToV6Number(const std::uint8_t* bytes) {
    V6Number number;
    for (int i = 0; i < 8; ++i) number.high = (number.high << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) number.low = (number.low << 8) | bytes[i];
    return number;
}

AsnTable::V6Number AsnTable::Before(V6Number n) {
    if (n.low == 0) --n.high;
    --n.low;
    return n;
}

AsnTable::V6Number AsnTable::After(V6Number n) {
    if (++n.low == 0) ++n.high;
    return n;
}

std::optional<AsnTable> AsnTable::Load(const std::string& v4_csv, const std::string& v6_csv,
                                       std::string* error) {
    const auto v4_text = ReadFileBytes(v4_csv, error);
    if (!v4_text) return std::nullopt;
    const auto v6_text = ReadFileBytes(v6_csv, error);
    if (!v6_text) return std::nullopt;

    AsnTable table;
    OrganisationPool pool(table.organisations_);
    std::string scratch[4];  // unquoted fields of one line
    ForEachLine(*v4_text, [&](std::string_view line) {
        const std::string_view first = NextField(line, &scratch[0]);
        const std::string_view last = NextField(line, &scratch[1]);
        const std::string_view asn = NextField(line, &scratch[2]);
        const std::string_view organisation = NextField(line, &scratch[3]);
        Range<std::uint32_t> range{};
        if (!ParseNumber(first, &range.first) || !ParseNumber(last, &range.last) ||
            !ParseNumber(asn, &range.asn) || range.first > range.last) {
            return;
        }
        SetOrganisation(range, pool.Add(organisation));
        table.v4_.push_back(range);
    });
    ForEachLine(*v6_text, [&](std::string_view line) {
        const std::string first(NextField(line, &scratch[0]));
        const std::string last(NextField(line, &scratch[1]));
        const std::string_view asn = NextField(line, &scratch[2]);
        const std::string_view organisation = NextField(line, &scratch[3]);
        std::uint8_t first_bytes[16], last_bytes[16];
        Range<V6Number> range{};
        if (inet_pton(AF_INET6, first.c_str(), first_bytes) != 1 ||
            inet_pton(AF_INET6, last.c_str(), last_bytes) != 1 || !ParseNumber(asn, &range.asn)) {
            return;
        }
        range.first = ToV6Number(first_bytes);
        range.last = ToV6Number(last_bytes);
        if (range.first > range.last) return;
        SetOrganisation(range, pool.Add(organisation));
        table.v6_.push_back(range);
    });
    table.overlaps_v4_ = Flatten(table.v4_);
    table.overlaps_v6_ = Flatten(table.v6_);
    return table;
}

// Sorts the ranges and cuts overlaps away, so that each address lies in at
// most one range: of two that hold it, the one starting later (inside a
// wider range, the inner one). The search needs disjoint ranges: a wider
// range around a narrower one would otherwise hide the addresses past the
// narrower one's end. Returns how many ranges overlapped an earlier one.
template <typename Span>
std::size_t AsnTable::Flatten(std::vector<Span>& ranges) {
    // Of two ranges starting together, the wider comes first, so the narrower cuts it.
    std::sort(ranges.begin(), ranges.end(),
              [](const Span& a, const Span& b) { return a.first < b.first || (a.first == b.first && a.last > b.last); });
    std::vector<Span> flat;
    flat.reserve(ranges.size());
    // Ranges that reach past the one being placed, innermost last. Each one's
    // `first` is moved up past what has been placed of it; `used_up` when a
    // range inside it reached its end.
    struct Open {
        Span range;
        bool used_up = false;
    };
    std::vector<Open> open;
    std::size_t overlaps = 0;
    const auto close_innermost = [&] {
        const Open done = open.back();
        open.pop_back();
        if (!done.used_up) flat.push_back(done.range);
        if (open.empty()) return;
        Open& outer = open.back();
        if (done.range.last >= outer.range.last) {
            outer.used_up = true;
        } else {
            outer.range.first = After(done.range.last);
        }
    };
    for (const Span& range : ranges) {
        while (!open.empty() && open.back().range.last < range.first) close_innermost();
        if (!open.empty()) {
            ++overlaps;
            Open& outer = open.back();
            if (!outer.used_up && outer.range.first < range.first) {
                Span piece = outer.range;
                piece.last = Before(range.first);
                flat.push_back(piece);
            }
            outer.range.first = range.first;
        }
        open.push_back({range});
    }
    while (!open.empty()) close_innermost();
    ranges = std::move(flat);
    return overlaps;
}

std::string AsnTable::RepairNote() const {
    if (overlaps_v4_ == 0 && overlaps_v6_ == 0) return {};
    return std::to_string(overlaps_v4_) + " IPv4 and " + std::to_string(overlaps_v6_) +
           " IPv6 ASN ranges overlapped an earlier one; an address in both goes to the later";
}

template <typename Number>
std::optional<AsnInfo> AsnTable::Search(const std::vector<Range<Number>>& ranges, Number value) const {
    // The last range starting at or before the value holds it, if any does.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                               [](const Number& v, const auto& range) { return v < range.first; });
    if (it == ranges.begin()) return std::nullopt;
    --it;
    if (value > it->last) return std::nullopt;
    return AsnInfo{it->asn, std::string_view(organisations_).substr(it->organisation, it->organisation_size),
                   static_cast<std::uint8_t>(it->carrier)};
}

std::optional<AsnInfo> AsnTable::Find(const IpAddress& address) const {
    if (address.is_v4()) return Search(v4_, address.V4Number());
    return Search(v6_, ToV6Number(address.bytes.data()));
}

}  // namespace corvane::server
