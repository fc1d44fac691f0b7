// Address ranges to autonomous system number and organisation, held sorted in
// memory and searched by binary search.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/ip_address.h"

namespace corvane::server {

struct AsnInfo {
    std::uint32_t number = 0;
    std::string_view organisation;  // lives as long as the table
    std::uint8_t carrier = 0;       // the Chinese carrier its organisation names (see CarrierOf), 0 for none
};

class AsnTable {
public:
    // Reads the IPv4 ranges as numbers ("16777216,16777471,13335,Org") and the
    // IPv6 ranges as addresses ("2001::,2001::ffff:…,6939,Org"). Lines that do
    // not parse are skipped; std::nullopt with *error when a file cannot be read.
    static std::optional<AsnTable> Load(const std::string& v4_csv, const std::string& v6_csv,
                                        std::string* error);

    std::optional<AsnInfo> Find(const IpAddress& address) const;
    std::size_t size() const { return v4_.size() + v6_.size(); }
    // Empty, or what Load repaired: the data's ranges are meant to be disjoint.
    std::string RepairNote() const;

private:
    struct V6Number {
        std::uint64_t high = 0, low = 0;
        auto operator<=>(const V6Number&) const = default;
    };
    template <typename Number>
    struct Range {
        Number first, last;
        std::uint32_t asn;
        std::uint32_t organisation;  // offset into organisations_
        std::uint32_t organisation_size : 24;
        std::uint32_t carrier : 8;
    };

    static V6Number ToV6Number(const std::uint8_t* bytes);
    // The neighbouring numbers, for cutting ranges.
    static std::uint32_t Before(std::uint32_t n) { return n - 1; }
    static std::uint32_t After(std::uint32_t n) { return n + 1; }
    static V6Number Before(V6Number n);
    static V6Number After(V6Number n);
    template <typename Span>
    static std::size_t Flatten(std::vector<Span>& ranges);
    template <typename Number>
    std::optional<AsnInfo> Search(const std::vector<Range<Number>>& ranges, Number value) const;

    std::vector<Range<std::uint32_t>> v4_;
    std::vector<Range<V6Number>> v6_;
    std::string organisations_;
    std::size_t overlaps_v4_ = 0;
    std::size_t overlaps_v6_ = 0;
};

}  // namespace corvane::server
