// What proxies say about the client: the PROXY protocol header (versions 1
// and 2), the forwarding headers, and whom the service believes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/client_address.h"
#include "http/forwarded.h"
#include "http/proxy_protocol.h"

namespace corvane::server {
namespace {

using namespace std::string_literals;

// Appended after each header so the scan must stop at the header's end instead of counting request
// bytes as part of it.
constexpr std::string_view kRequest = "GET /getip?ip= HTTP/1.1\r\nHost: x\r\n\r\n";

// Maps an absent address to "(none)" so both outcomes compare as strings.
std::string Text(const std::optional<IpAddress>& address) { return address ? address->ToString() : "(none)"; }

// A version 2 header: `command_byte` (version and command), `family_byte`
// (family and transport), then `block` (addresses, ports and any TLVs).
std::string V2(std::uint8_t command_byte, std::uint8_t family_byte, const std::string& block) {
    // The s suffix makes a std::string of all twelve signature bytes, keeping the embedded NUL at
    // which a plain literal would end.
    std::string header = "\r\n\r\n\0\r\nQUIT\n"s;
    header += static_cast<char>(command_byte);
    header += static_cast<char>(family_byte);
    // The block length follows as two bytes, high byte first: a 12-byte block gives 0x00 then
    // 0x0c.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xff);
    return header + block;
}

// Each int becomes one char, so values above 127 such as 0xdc keep their byte pattern in the
// string.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (const int value : values) bytes += static_cast<char>(value);
    return bytes;
}

// 192.0.2.7 → 198.51.100.1, ports 56324 → 443.
const std::string kInetBlock = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xdc, 0x04, 0x01, 0xbb});
// 2001:db8::7 → 2001:db8::1, same ports.
const std::string kInet6Block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                       0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                       0xdc, 0x04, 0x01, 0xbb});
// A TLV as HAProxy adds them (type 0x01, ALPN "http/1.1").
const std::string kAlpnTlv = Bytes({0x01, 0x00, 0x08}) + "http/1.1";

TEST(ProxyProtocolTest, ValidHeadersNameTheirClientAndEndWhereTheyEnd) {
    const struct {
        std::string header;
        std::string client;  // "(none)": the peer stands
    } cases[] = {
        {"PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n", "192.0.2.7"},
        {"PROXY TCP6 2001:db8::7 2001:db8::1 56324 443\r\n", "2001:db8::7"},
        {"PROXY TCP6 ::ffff:192.0.2.7 ::ffff:198.51.100.1 0 65535\r\n", "192.0.2.7"},
        {"PROXY UNKNOWN\r\n", "(none)"},
        {"PROXY UNKNOWN 2001:db8::7 whatever follows\r\n", "(none)"},
        {V2(0x21, 0x11, kInetBlock), "192.0.2.7"},
        {V2(0x21, 0x11, kInetBlock + kAlpnTlv), "192.0.2.7"},
        {V2(0x21, 0x21, kInet6Block), "2001:db8::7"},
        {V2(0x20, 0x00, ""), "(none)"},                 // LOCAL: the balancer's health check
        {V2(0x20, 0x11, kInetBlock), "(none)"},         // LOCAL: its addresses are ignored
        {V2(0x21, 0x00, ""), "(none)"},                 // PROXY, family unspecified
        {V2(0x21, 0x31, std::string(216, 'u')), "(none)"},  // a UNIX socket's client
        {V2(0x21, 0x10, kInetBlock), "(none)"},         // transport unspecified
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.header));
        const ProxyHeaderScan scan = ScanProxyHeader(c.header + std::string(kRequest));
        ASSERT_EQ(scan.state, ProxyHeaderState::kComplete);
        // kComplete with a size equal to the header's length shows the scan consumed exactly the
        // header and left the request.
        EXPECT_EQ(scan.size, c.header.size());
        EXPECT_EQ(Text(scan.client), c.client);
        // However it is split into packets, it is awaited until it is whole.
        for (std::size_t n = 0; n < c.header.size(); ++n) {
            ASSERT_EQ(ScanProxyHeader(c.header.substr(0, n)).state, ProxyHeaderState::kIncomplete) << n;
        }
    }
}

TEST(ProxyProtocolTest, AnythingElseIsInvalidAsSoonAsItCanBeTold) {
    // Each case must be refused: a wrong case or protocol name, an address of the other family, a
    // port above 65535, leading zeros, a doubled space, too few or too many fields, a bare LF, and
    // for version 2 a bad version, command, family or transport, a datagram source, a short or
    // mismatched block, an oversized length or a wrong signature.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\n",
        "proxy TCP4 192.0.2.7 198.51.100.1 56324 443\r\n",
        "PROXY TCP5 192.0.2.7 198.51.100.1 56324 443\r\n",
        "PROXY TCP4 2001:db8::7 2001:db8::1 56324 443\r\n",  // the wrong family for TCP4
        "PROXY TCP6 192.0.2.7 198.51.100.1 56324 443\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 56324 65536\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 056324 443\r\n",
        "PROXY TCP4 192.0.2.07 198.51.100.1 56324 443\r\n",
        "PROXY TCP4 192.0.2.7  198.51.100.1 56324 443\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 56324\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443 80\r\n",
        "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\n",
        "PROXY UNKNOWN" + std::string(100, ' '),  // no line end within 107 bytes
        V2(0x11, 0x11, kInetBlock),              // version 1 in a version 2 header
        V2(0x22, 0x11, kInetBlock),              // no such command
        V2(0x21, 0x41, kInetBlock),              // no such family
        V2(0x21, 0x13, kInetBlock),              // no such transport
        V2(0x21, 0x12, kInetBlock),              // a datagram's source
        V2(0x21, 0x11, kInetBlock.substr(0, 8)), // addresses cut short
        V2(0x21, 0x21, kInetBlock),              // an IPv4 block for IPv6
        V2(0x21, 0x11, kInetBlock + std::string(kMaxProxyHeader, 't')),
        "\r\n\r\n\0\r\nQUIX\n\x21\x11"s,
    };
    for (const auto& header : cases) {
        EXPECT_EQ(ScanProxyHeader(header).state, ProxyHeaderState::kInvalid) << testing::PrintToString(header);
    }
    // An oversized version 2 header is refused from its length alone.
    const std::string oversized = V2(0x21, 0x11, kInetBlock + std::string(kMaxProxyHeader, 't'));
    // Sixteen bytes are the signature, the command and family bytes and the two length bytes, so
    // the declared length alone exceeds kMaxProxyHeader and is refused before any of the block
    // arrives.
    EXPECT_EQ(ScanProxyHeader(oversized.substr(0, 16)).state, ProxyHeaderState::kInvalid);
}

// One case: which header is read, its values as separate header fields in arrival order, and the
// expected outcome.
struct ForwardedCase {
    ForwardingHeader header;
    std::vector<std::string_view> fields;
    std::string expected;  // an address, "(none)" or "(malformed)"
};

TEST(ForwardedTest, TheRightMostAddressNoTrustedProxyHoldsIsTheClient) {
    std::string error;
    const NetworkList trusted = *NetworkList::Parse("10.0.0.0/8,2001:db8:f::/48", &error);
    // X-Forwarded-For entries may carry a port, an IPv6 one only inside brackets, while a
    // bracketed IPv4 address or a port above 65535 is malformed.
    constexpr auto kXff = ForwardingHeader::kXForwardedFor;
    // For Forwarded only for= values count: the parameter name matches in any case, values may be
    // quoted with escaped brackets and a port, "_" identifiers name nobody, and a second for= in
    // one element or broken syntax is malformed.
    constexpr auto kForwarded = ForwardingHeader::kForwarded;
    // X-Real-IP must come as exactly one field, and its address is taken as it is, even inside the
    // trusted range.
    constexpr auto kRealIp = ForwardingHeader::kXRealIp;
    // Walking from the right, the first address outside the trusted list is the client, so junk to
    // its left is never examined while junk to its right makes the header malformed; if every
    // address is trusted, the leftmost is taken.
    const ForwardedCase cases[] = {
        {kXff, {"203.0.113.7"}, "203.0.113.7"},
        // A client's own claims sit left of what its proxy added.
        {kXff, {"198.51.100.1, 203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
        {kXff, {"<script>, 203.0.113.7"}, "203.0.113.7"},
        {kXff, {"198.51.100.1", "203.0.113.7,10.0.0.2"}, "203.0.113.7"},  // fields join in order
        {kXff, {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},                       // all trusted: the first
        {kXff, {" , 203.0.113.7 ,, "}, "203.0.113.7"},
        {kXff, {"[2001:db8::7]:4711, 2001:db8:f::2"}, "2001:db8::7"},
        {kXff, {"2001:db8::7"}, "2001:db8::7"},
        {kXff, {"203.0.113.7:4711"}, "203.0.113.7"},
        {kXff, {"::ffff:203.0.113.7"}, "203.0.113.7"},
        {kXff, {"unknown, 10.0.0.2"}, "10.0.0.2"},  // nobody named: the last hop passed
        {kXff, {"unknown"}, "(none)"},
        {kXff, {""}, "(none)"},
        {kXff, {}, "(none)"},
        {kXff, {"203.0.113.7, bogus"}, "(malformed)"},
        {kXff, {"203.0.113.7 10.0.0.2"}, "(malformed)"},
        {kXff, {"203.0.113.7:99999"}, "(malformed)"},
        {kXff, {"[203.0.113.7]"}, "(malformed)"},
        {kForwarded, {"for=203.0.113.7"}, "203.0.113.7"},
        {kForwarded, {"for=198.51.100.1, for=203.0.113.7;proto=https;by=10.0.0.2, for=10.0.0.2"}, "203.0.113.7"},
        {kForwarded, {R"(For="[2001:db8::7]:4711")"}, "2001:db8::7"},
        {kForwarded, {"for=2001:db8::7"}, "2001:db8::7"},  // unquoted, as hand-written configurations send it
        {kForwarded, {R"(for="\[2001:db8::7\]")"}, "2001:db8::7"},
        {kForwarded, {R"(for="_a,b", for=203.0.113.7)"}, "203.0.113.7"},
        {kForwarded, {"for=unknown"}, "(none)"},
        {kForwarded, {"for=_hidden, for=10.0.0.2"}, "10.0.0.2"},
        {kForwarded, {R"(for="_hidden:_port")"}, "(none)"},
        {kForwarded, {"proto=https"}, "(none)"},
        {kForwarded, {"for=203.0.113.7;for=10.0.0.1"}, "(malformed)"},
        {kForwarded, {R"(for="203.0.113.7)"}, "(malformed)"},
        {kForwarded, {"for=bogus"}, "(malformed)"},
        {kForwarded, {"for"}, "(malformed)"},
        {kForwarded, {"for=203.0.113.7;;x"}, "(malformed)"},
        {kForwarded, {"for=203.0.113.7 by=10.0.0.1"}, "(malformed)"},
        {kRealIp, {"198.51.100.8"}, "198.51.100.8"},
        {kRealIp, {"10.0.0.5"}, "10.0.0.5"},  // taken as it is
        {kRealIp, {"198.51.100.8", "198.51.100.9"}, "(malformed)"},
        {kRealIp, {"nonsense"}, "(malformed)"},
        {kRealIp, {}, "(none)"},
    };
    for (const auto& c : cases) {
        const ForwardedClient found = FindForwardedClient(c.header, c.fields, trusted);
        // The three-way mapping turns state and address into one string, so a wrong state and a
        // wrong address both fail the same comparison.
        const std::string text = found.state == ForwardedState::kFound       ? found.client.ToString()
                                 : found.state == ForwardedState::kMalformed ? "(malformed)"
                                                                             : "(none)";
        EXPECT_EQ(text, c.expected) << HeaderName(c.header) << ": " << testing::PrintToString(c.fields);
    }
    // Header names parse case-insensitively; a name that is no known forwarding header, like
    // X-Forwarded, gives nullopt.
    EXPECT_EQ(ParseForwardingHeader("x-real-ip"), kRealIp);
    EXPECT_EQ(ParseForwardingHeader("FORWARDED"), kForwarded);
    EXPECT_EQ(ParseForwardingHeader("X-Forwarded"), std::nullopt);
}

// Forwarding headers count only from a trusted proxy, and a PROXY header
// hands the connection to the client it names.
TEST(ClientAddressTest, OnlyTrustedPeersAreBelieved) {
    std::string error;
    ProxyNetworks proxies;
    proxies.trusted = *NetworkList::Parse("10.0.0.1", &error);
    proxies.proxy_protocol = *NetworkList::Parse("10.0.0.2,10.0.0.3", &error);
    const std::vector<std::string_view> spoofed{"198.51.100.9"};
    const std::vector<std::string_view> bogus{"bogus"};
    // RequestClient returns false for an unreadable header, shown as "(malformed)"; otherwise the
    // client it stores is printed.
    const auto request_client = [&](const ConnectionOrigin& origin, const std::vector<std::string_view>& fields) {
        std::optional<IpAddress> client;
        return RequestClient(origin, fields, proxies, &client) ? Text(client) : "(malformed)";
    };

    // From a peer in neither list, forwarding headers are ignored, unreadable ones included, and
    // the peer itself is both client and cap key.
    const ConnectionOrigin stranger = OriginOfPeer(ParseIpAddress("203.0.113.7"), proxies);
    EXPECT_FALSE(stranger.awaits_proxy_header);
    EXPECT_EQ(CapKey(stranger), "203.0.113.7");
    EXPECT_EQ(request_client(stranger, spoofed), "203.0.113.7");
    EXPECT_EQ(request_client(stranger, bogus), "203.0.113.7") << "not even read";

    // A trusted proxy's own connections have an empty cap key; its header names the client, no
    // header leaves the proxy as client, and a bad one is refused.
    const ConnectionOrigin proxy = OriginOfPeer(ParseIpAddress("10.0.0.1"), proxies);
    EXPECT_EQ(CapKey(proxy), "") << "a proxy's own connections are not capped per client";
    EXPECT_EQ(request_client(proxy, spoofed), "198.51.100.9");
    EXPECT_EQ(request_client(proxy, {}), "10.0.0.1");
    EXPECT_EQ(request_client(proxy, bogus), "(malformed)");

    // Until its PROXY header is taken, a balancer connection has an empty cap key; afterwards the
    // named client holds the cap and, being untrusted, has its forwarding headers ignored.
    ConnectionOrigin balanced = OriginOfPeer(ParseIpAddress("10.0.0.2"), proxies);
    EXPECT_TRUE(balanced.awaits_proxy_header);
    EXPECT_EQ(CapKey(balanced), "");
    TakeProxyHeader(ParseIpAddress("203.0.113.7"), proxies, &balanced);
    EXPECT_EQ(CapKey(balanced), "203.0.113.7");
    EXPECT_EQ(request_client(balanced, spoofed), "203.0.113.7");

    // When the PROXY header names a trusted proxy, the connection gets that proxy's treatment: no
    // cap key, and its forwarding headers are believed.
    ConnectionOrigin chained = OriginOfPeer(ParseIpAddress("10.0.0.3"), proxies);
    TakeProxyHeader(ParseIpAddress("10.0.0.1"), proxies, &chained);  // a trusted proxy behind the balancer
    EXPECT_EQ(CapKey(chained), "");
    EXPECT_EQ(request_client(chained, spoofed), "198.51.100.9");

    ConnectionOrigin health_check = OriginOfPeer(ParseIpAddress("10.0.0.2"), proxies);
    // A header naming nobody, as LOCAL does, leaves the balancer itself as the client, without a
    // per-client cap.
    TakeProxyHeader(std::nullopt, proxies, &health_check);
    EXPECT_EQ(Text(health_check.client), "10.0.0.2");
    EXPECT_EQ(CapKey(health_check), "");
}

}  // namespace
}  // namespace corvane::server
