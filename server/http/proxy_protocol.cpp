#include "http/proxy_protocol.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace corvane::server {
namespace {

// Version 1: one text line.
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kV1MaxLine = 107;  // with its CRLF
constexpr std::size_t kMaxPortDigits = 5;

// Version 2: a fixed 16-byte start, then as many bytes as it says.
constexpr std::array<char, 12> kV2Signature = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr std::size_t kV2FixedPart = 16;
constexpr unsigned kV2Version = 2;
enum V2Command : unsigned { kLocal = 0, kProxy = 1 };
enum V2Family : unsigned { kUnspecified = 0, kInet = 1, kInet6 = 2, kUnix = 3 };
enum V2Transport : unsigned { kUnspecifiedTransport = 0, kStream = 1, kDatagram = 2 };
// Source and destination addresses, then their ports.
constexpr std::size_t kInetBlock = 4 + 4 + 2 + 2;
constexpr std::size_t kInet6Block = 16 + 16 + 2 + 2;
constexpr std::size_t kUnixBlock = 108 + 108;

constexpr ProxyHeaderScan kIncomplete{ProxyHeaderState::kIncomplete, 0, std::nullopt};
constexpr ProxyHeaderScan kInvalid{ProxyHeaderState::kInvalid, 0, std::nullopt};

// Whether `received` and `expected` agree as far as both go.
bool AgreesSoFar(std::string_view received, std::string_view expected) {
    const std::size_t n = std::min(received.size(), expected.size());
    return received.substr(0, n) == expected.substr(0, n);
}

bool IsPort(std::string_view text) {
    unsigned port = 0;
    if (text.empty() || text.size() > kMaxPortDigits || (text.size() > 1 && text[0] == '0')) return false;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && port <= 65535;
}

// The next space-separated field of *line (single spaces only).
std::string_view NextField(std::string_view* line) {
    const std::size_t space = line->find(' ');
    const std::string_view field = line->substr(0, space);
    line->remove_prefix(space == std::string_view::npos ? line->size() : space + 1);
    return field;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", TCP6 alike, or
// "PROXY UNKNOWN" and anything up to the line's end.
ProxyHeaderScan ScanV1(std::string_view received) {
    const std::size_t end = received.find("\r\n");
    if (end == std::string_view::npos) {
        // A bare line feed, or a line that can no longer end in time.
        if (received.find('\n') != std::string_view::npos) return kInvalid;
        const std::size_t unended = received.size() - (received.ends_with('\r') ? 1 : 0);
        return unended + 2 > kV1MaxLine ? kInvalid : kIncomplete;
    }
    const std::size_t size = end + 2;
    if (size > kV1MaxLine) return kInvalid;
    std::string_view line = received.substr(kV1Prefix.size(), end - kV1Prefix.size());
    const std::string_view protocol = NextField(&line);
    if (protocol == "UNKNOWN") return {ProxyHeaderState::kComplete, size, std::nullopt};
    if (protocol != "TCP4" && protocol != "TCP6") return kInvalid;
    const std::string_view source_text = NextField(&line);
    const std::string_view destination_text = NextField(&line);
    const std::string_view source_port = NextField(&line);
    const std::string_view destination_port = line;
    const auto source = ParseIpAddress(source_text);
    const auto destination = ParseIpAddress(destination_text);
    // An IPv6 address is written as one (an IPv4-mapped one included), an
    // IPv4 address never is.
    const bool v6 = protocol == "TCP6";
    const auto right_family = [v6](std::string_view text) { return (text.find(':') != std::string_view::npos) == v6; };
    if (!source || !destination || !right_family(source_text) || !right_family(destination_text) ||
        !IsPort(source_port) || !IsPort(destination_port)) {
        return kInvalid;
    }
    return {ProxyHeaderState::kComplete, size, source};
}

std::optional<IpAddress> V6Source(const std::uint8_t* bytes) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, bytes, 16);
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&address));
}

ProxyHeaderScan ScanV2(std::string_view received) {
    // The signature and one byte more have arrived.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(received.data());
    const unsigned version = bytes[12] >> 4;
    const unsigned command = bytes[12] & 0x0f;
    if (version != kV2Version || (command != kLocal && command != kProxy)) return kInvalid;
    if (received.size() < kV2FixedPart) return kIncomplete;
    const unsigned family = bytes[13] >> 4;
    const unsigned transport = bytes[13] & 0x0f;
    if (family > kUnix || transport > kDatagram) return kInvalid;
    const std::size_t size = kV2FixedPart + ((std::size_t{bytes[14]} << 8) | bytes[15]);
    if (size > kMaxProxyHeader) return kInvalid;
    if (received.size() < size) return kIncomplete;
    const std::size_t block = size - kV2FixedPart;
    const std::uint8_t* addresses = bytes + kV2FixedPart;
    ProxyHeaderScan scan{ProxyHeaderState::kComplete, size, std::nullopt};
    // A health check of the balancer's own: the connection's peer is the client.
    if (command == kLocal) return scan;
    switch (family) {
        case kInet:
            if (block < kInetBlock) return kInvalid;
            break;
        case kInet6:
            if (block < kInet6Block) return kInvalid;
            break;
        case kUnix:
            if (block < kUnixBlock) return kInvalid;
            return scan;
        case kUnspecified:
            return scan;
    }
    // A datagram's source on a stream connection is nothing to believe.
    if (transport == kDatagram) return kInvalid;
    if (transport == kUnspecifiedTransport) return scan;
    if (family == kInet) {
        IpAddress source;
        std::copy(addresses, addresses + 4, source.bytes.begin());
        scan.client = source;
    } else {
        scan.client = V6Source(addresses);
    }
    return scan;
}

}  // namespace

ProxyHeaderScan ScanProxyHeader(std::string_view received) {
    const std::string_view v2_signature(kV2Signature.data(), kV2Signature.size());
    if (received.size() >= kV1Prefix.size() && received.starts_with(kV1Prefix)) return ScanV1(received);
    if (received.size() > v2_signature.size() && received.starts_with(v2_signature)) return ScanV2(received);
    // Too short to tell: either may still follow.
    if (AgreesSoFar(received, kV1Prefix) || AgreesSoFar(received, v2_signature)) return kIncomplete;
    return kInvalid;
}

}  // namespace corvane::server
