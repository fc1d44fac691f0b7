// Chinese names of the networks Chinese users meet most: the carriers and
// their backbones, the research networks, and the large clouds, by ASN; and
// the carriers' many other networks (a province's, a city's, a data
// centre's) by what their holder's name says.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::server {

struct AsnInfo;

// The Chinese name of the network, or an empty view for a network without one.
std::string_view ChineseNetworkName(std::uint32_t asn);

// The carrier a network holder's name gives away ("CHINANET Guangdong
// province network", "China Mobile Communications Corporation"), as a
// number for CarrierName(); 0 for a name that gives none.
std::uint8_t CarrierOf(std::string_view organisation);
// The carrier's Chinese name; empty for 0.
std::string_view CarrierName(std::uint8_t carrier);

// What a reply calls the network: its Chinese name by ASN, else its
// carrier's, else the data's own name.
std::string_view NetworkName(const AsnInfo& info);

}  // namespace corvane::server
