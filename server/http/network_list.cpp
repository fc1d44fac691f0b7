/*
 * Parses comma-separated CIDR networks into base and prefix-length pairs, and tests membership by
 * comparing the leading bits of same-family addresses. Bases are stored as written, unmasked,
 * because Contains compares only the first prefix_length bits of both.
 */
#include "http/network_list.h"

#include <charconv>
#include <cstring>

namespace corvane::server {
namespace {

bool SamePrefix(const IpAddress& a, const IpAddress& b, int prefix_length) {
    const int full_bytes = prefix_length / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), full_bytes) != 0) return false;
    const int rest = prefix_length % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[full_bytes] & mask) == (b.bytes[full_bytes] & mask);
}

}  // namespace

std::optional<NetworkList> NetworkList::Parse(std::string_view text, std::string* error) {
    NetworkList list;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto slash = item.find('/');
        const auto address = ParseIpAddress(item.substr(0, slash));
        // A bare address is one host, /32 for IPv4 and /128 for IPv6; this default is also the
        // upper bound for an explicit prefix.
        int prefix_length = address && address->is_v4() ? 32 : 128;
        bool good = address.has_value();
        if (good && slash != std::string_view::npos) {
            const std::string_view bits = item.substr(slash + 1);
            const int max = prefix_length;
            const auto parsed = std::from_chars(bits.data(), bits.data() + bits.size(), prefix_length);
            // Empty bits, trailing characters, and negative or too large values all fail here; an
            // empty item, such as one after a trailing comma, already fails in ParseIpAddress.
            good = parsed.ec == std::errc() && parsed.ptr == bits.data() + bits.size() && !bits.empty() &&
                   prefix_length >= 0 && prefix_length <= max;
        }
        if (!good) {
            *error = "not a network: \"" + std::string(item) + "\" (want e.g. 10.0.0.0/8 or fd00::/8)";
            return std::nullopt;
        }
        list.networks_.push_back({*address, prefix_length});
        if (comma == std::string_view::npos) return list;
        text.remove_prefix(comma + 1);
    }
}

NetworkList NetworkList::Loopback() {
    std::string ignored;
    return *Parse("127.0.0.0/8,::1", &ignored);
}

bool NetworkList::Contains(const IpAddress& address) const {
    for (const Network& network : networks_) {
        if (network.base.family == address.family && SamePrefix(network.base, address, network.prefix_length)) {
            return true;
        }
    }
    return false;
}

void NetworkList::Add(const NetworkList& other) {
    networks_.insert(networks_.end(), other.networks_.begin(), other.networks_.end());
}

}  // namespace corvane::server
