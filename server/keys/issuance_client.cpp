#include "keys/issuance_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace corvane::keys {
namespace {

constexpr std::size_t kMaxAddressText = 64;  // longer text is no address
constexpr std::size_t kClientBytes = 8;      // an IPv6 /64
constexpr std::size_t kNetworkBytes = 6;     // an IPv6 /48
constexpr std::size_t kIpv4NetworkBytes = 3; // an IPv4 /24
constexpr std::string_view kClientSuffix = "/64";

// The address's first `keep` bytes (IPv6) or `keep_ipv4` bytes (IPv4 or
// IPv4-mapped), the rest zeroed, with `suffix` after IPv6 and `suffix_ipv4`
// after IPv4; the text itself when it is no address.
std::string Prefix(std::string_view text, std::size_t keep, std::string_view suffix, std::size_t keep_ipv4,
                   std::string_view suffix_ipv4) {
    if (text.size() > kMaxAddressText) return std::string(text);
    const std::string address_text(text);
    in6_addr address;
    in_addr ipv4;
    char formatted[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, address_text.c_str(), &address) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            std::memcpy(&ipv4, &address.s6_addr[12], sizeof ipv4);
        } else {
            std::memset(&address.s6_addr[keep], 0, sizeof address.s6_addr - keep);
            if (!inet_ntop(AF_INET6, &address, formatted, sizeof formatted)) return address_text;
            return std::string(formatted).append(suffix);
        }
    } else if (inet_pton(AF_INET, address_text.c_str(), &ipv4) != 1) {
        return address_text;
    }
    std::memset(reinterpret_cast<unsigned char*>(&ipv4) + keep_ipv4, 0, sizeof ipv4 - keep_ipv4);
    if (!inet_ntop(AF_INET, &ipv4, formatted, sizeof formatted)) return address_text;
    return std::string(formatted).append(suffix_ipv4);
}

}  // namespace

std::string IssuanceClient(std::string_view client_address) {
    return Prefix(client_address, kClientBytes, kClientSuffix, sizeof(in_addr), "");
}

std::string IssuanceNetwork(std::string_view client_address) {
    // A client as IssuanceClient wrote it: its /64 holds the /48.
    std::string_view address = client_address;
    if (address.ends_with(kClientSuffix)) address.remove_suffix(kClientSuffix.size());
    const std::string network = Prefix(address, kNetworkBytes, "/48", kIpv4NetworkBytes, "/24");
    return network == address ? std::string(client_address) : network;
}

}  // namespace corvane::keys
