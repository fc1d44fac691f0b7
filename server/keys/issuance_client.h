// Who a key issuance is counted against. An IPv6 host usually holds a whole
// /64 and can pick any address in it, so IPv6 clients are grouped by /64;
// an IPv4-mapped IPv6 address counts as its IPv4 address.
//
// Clients are also counted together by the larger network they sit in: an
// IPv4 /24, an IPv6 /48 (what one site is usually assigned). One network
// holds many clients (a /48 holds 65,536 /64s), so without this one holder
// of a network could mint keys by the hundred thousand.
#pragma once

#include <string>
#include <string_view>

namespace corvane::keys {

// "192.0.2.7" for an IPv4 (or IPv4-mapped) address, "2001:db8:1:2::/64" for
// IPv6; text that is no address is its own client.
std::string IssuanceClient(std::string_view client_address);

// "192.0.2.0/24" or "2001:db8:1::/48" for an address or for what
// IssuanceClient made of one; text that is neither is its own network.
std::string IssuanceNetwork(std::string_view client_address);

}  // namespace corvane::keys
