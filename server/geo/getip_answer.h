// What one /getip request found out, before it is written as GBK text or JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "geo/asn_table.h"
#include "geo/city_database.h"
#include "geo/location_data.h"
#include "geo/region_names.h"
#include "geo/special_ranges.h"
#include "http/ip_address.h"

namespace corvane::server {

// The attribution DB-IP's licence asks for, with the link it names, and the licence.
inline constexpr std::string_view kDataSource = "DB-IP Lite City";
inline constexpr std::string_view kAttribution = "IP Geolocation by DB-IP (https://db-ip.com)";
inline constexpr std::string_view kLicence = "CC BY 4.0";
// Chinese place names outside the mainland's divisions come from GeoNames,
// whose licence asks the same.
inline constexpr std::string_view kNamesAttribution = "中文地名含 GeoNames (https://www.geonames.org) 数据，CC BY 4.0";

struct AddressAnswer {
    IpAddress address;
    bool own = false;                        // the caller's own address (no ip asked for)
    const SpecialRange* special = nullptr;   // set: no location, the range instead
    std::optional<CityRecord> city;          // std::nullopt or no country: not in the data
    std::optional<AsnInfo> asn;
};

struct GetipAnswer {
    // Inline room for the usual one address: no allocation for it.
    boost::container::small_vector<AddressAnswer, 1> addresses;
    // Addresses asked for but not looked up, and why: a code for programs
    // ("quota_exhausted", …) and a sentence for people.
    std::size_t not_queried = 0;
    std::string_view not_queried_code;
    std::string_view not_queried_reason;
    std::uint32_t quota_remaining = 0;
    const LocationData& data;
    const RegionNames& names;
};

// A refused or failed request: its status, a code for programs and the
// message (UTF-8) for people.
struct GetipError {
    int status;
    std::string_view code;  // "missing_key", "bad_address", …
    std::string message;
    std::uint32_t retry_after_seconds = 0;
};

}  // namespace corvane::server
