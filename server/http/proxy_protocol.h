// The PROXY protocol header (versions 1 and 2) that a balancer such as
// HAProxy or nginx sends first on a connection it opens for a client: the
// client's address, as the balancer saw it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/ip_address.h"

namespace corvane::server {

// The longest header accepted. Version 1 is at most 107 bytes; version 2
// carries a length, and its extensions (TLVs) may in principle take 64 KiB:
// what HAProxy and nginx send (addresses, ALPN, a unique id, TLS facts) fits
// well within this, and anything longer closes the connection.
inline constexpr std::size_t kMaxProxyHeader = 2048;

enum class ProxyHeaderState { kIncomplete, kComplete, kInvalid };

struct ProxyHeaderScan {
    ProxyHeaderState state = ProxyHeaderState::kIncomplete;
    std::size_t size = 0;  // for kComplete: the header's bytes, the ones to consume
    // For kComplete: the client the header names; empty when it names none
    // (version 2's LOCAL command, as in a balancer's health check, an address
    // family other than IPv4 and IPv6, version 1's UNKNOWN), and the
    // connection's own peer stands.
    std::optional<IpAddress> client;
};

// Judges the bytes a connection began with (all of them so far). kIncomplete
// only while they are still a possible beginning of a valid header; bytes
// after the header are not looked at.
ProxyHeaderScan ScanProxyHeader(std::string_view received);

}  // namespace corvane::server
