// Chinese names of the networks Chinese users meet most: the carriers and
// their backbones, the research networks, and the large clouds, by ASN.
#pragma once

#include <cstdint>
#include <string_view>

#include "geo/asn_table.h"

namespace corvane::server {

// The Chinese name of the network, or an empty view for a network without one.
std::string_view ChineseNetworkName(std::uint32_t asn);

// What a reply calls the network: its Chinese name, else the data's own.
inline std::string_view NetworkName(const AsnInfo& info) {
    const std::string_view chinese = ChineseNetworkName(info.number);
    return chinese.empty() ? info.organisation : chinese;
}

}  // namespace corvane::server
