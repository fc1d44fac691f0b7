// The per-client connection cap: whose connection it is, and when it is full.
#include <gtest/gtest.h>

#include "http/connection_limiter.h"

namespace corvane::server {
namespace {

// An IPv6 address is reduced to its /64 prefix text, an IPv4-mapped IPv6 address to the plain IPv4
// text, and each IPv4 address stays its own client.
TEST(ConnectionLimiterTest, AnIpv6ClientIsItsSlash64) {
    const auto client = [](const char* text) { return ConnectionClient(ParseIpAddress(text)); };
    EXPECT_EQ(client("2001:db8:1:2::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(client("2001:db8:1:2::1"), client("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(client("2001:db8:1:2::1"), client("2001:db8:1:3::1"));
    EXPECT_EQ(client("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_NE(client("192.0.2.7"), client("192.0.2.8"));

    // The first argument caps the whole service and the second each client, so the third address
    // inside 2001:db8::/64 is refused while 2001:db8:0:1::/64 counts as a new client.
    ConnectionLimiter limiter(100, 2);
    EXPECT_EQ(limiter.Acquire(client("2001:db8::1")), Admission::kAdmitted);
    EXPECT_EQ(limiter.Acquire(client("2001:db8::2")), Admission::kAdmitted);
    EXPECT_EQ(limiter.Acquire(client("2001:db8::3")), Admission::kClientFull);
    EXPECT_EQ(limiter.Acquire(client("2001:db8:0:1::3")), Admission::kAdmitted);
}

TEST(ConnectionLimiterTest, RoomMadePassesTheServiceCapButNeverAClientCap) {
    ConnectionLimiter limiter(2, 2);
    ASSERT_EQ(limiter.Acquire("a"), Admission::kAdmitted);
    ASSERT_EQ(limiter.Acquire("a"), Admission::kAdmitted);
    EXPECT_EQ(limiter.Acquire("b"), Admission::kServiceFull);
    // Passing true lets an Acquire go past the service cap (total reaches 3 with a cap of 2), but
    // "a" at its own cap of 2 is still refused.
    EXPECT_EQ(limiter.Acquire("a", true), Admission::kClientFull);
    EXPECT_EQ(limiter.Acquire("b", true), Admission::kAdmitted);
    // Only admitted connections count: two for "a" and one for "b"; the refused attempts add
    // nothing.
    EXPECT_EQ(limiter.total(), 3u);
    limiter.Release("a");
    limiter.Release("a");
    limiter.Release("b");
    EXPECT_EQ(limiter.total(), 0u);
    EXPECT_EQ(limiter.Acquire("b"), Admission::kAdmitted);
}

// A proxy's own connections (no client key) count toward the service's cap
// only; once a PROXY header names the client, the connection moves to it.
TEST(ConnectionLimiterTest, AProxysConnectionsAreCappedOnlyOnceTheirClientIsKnown) {
    // An empty key is a connection whose client is not yet known; it counts toward the service cap
    // of 4 and no per-client cap of 1.
    ConnectionLimiter limiter(4, 1);
    ASSERT_EQ(limiter.Acquire(""), Admission::kAdmitted);
    ASSERT_EQ(limiter.Acquire(""), Admission::kAdmitted);
    ASSERT_EQ(limiter.Acquire(""), Admission::kAdmitted);
    EXPECT_TRUE(limiter.Move("", "a"));
    // Move fails when the destination is already at its cap, and the connection stays under "".
    EXPECT_FALSE(limiter.Move("", "a")) << "a's one connection is open";
    EXPECT_TRUE(limiter.Move("", "b"));
    EXPECT_EQ(limiter.Acquire("a"), Admission::kClientFull);
    // Moves shift connections between keys without changing the total.
    EXPECT_EQ(limiter.total(), 3u);
    limiter.Release("a");
    limiter.Release("b");
    limiter.Release("");
    EXPECT_EQ(limiter.total(), 0u);
    EXPECT_EQ(limiter.Acquire("a"), Admission::kAdmitted);
    EXPECT_EQ(limiter.Acquire("b"), Admission::kAdmitted);
}

}  // namespace
}  // namespace corvane::server
