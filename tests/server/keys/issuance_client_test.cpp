/*
 * Checks two pure mappings from a client address to the identities that issuance limits count by.
 * IssuanceClient keeps an IPv4 address as it is, unwraps an IPv4-mapped IPv6 address to its IPv4
 * form, and cuts any other IPv6 address to its lowercase /64 prefix. IssuanceNetwork widens an
 * address, or a /64 as IssuanceClient writes it, to its IPv4 /24 or IPv6 /48. Text that does not
 * parse as an address comes back unchanged from both.
 */
#include <gtest/gtest.h>

#include "keys/issuance_client.h"

namespace corvane::keys {
namespace {

TEST(IssuanceClient, GroupsIpv6ByPrefixAndMapsIpv4) {
    const struct {
        const char* address;
        const char* client;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(IssuanceClient(c.address), c.client) << c.address;
}

TEST(IssuanceClient, NetworksAreIpv4Slash24AndIpv6Slash48FromAnAddressOrAClient) {
    const struct {
        const char* address;
        const char* network;
    } cases[] = {
        {"192.0.2.1", "192.0.2.0/24"},
        {"::ffff:192.0.2.7", "192.0.2.0/24"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1::/48"},
        {"2001:db8:1:2::/64", "2001:db8:1::/48"},  // as IssuanceClient writes it
        {"2001:db8:0:7::/64", "2001:db8::/48"},
        {"::1", "::/48"},
        {"", ""},
        {"not an address", "not an address"},
        {"not an address/64", "not an address/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(IssuanceNetwork(c.address), c.network) << c.address;
}

}  // namespace
}  // namespace corvane::keys
