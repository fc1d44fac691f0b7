// Whose connection and whose request it is when proxies stand between: the
// socket's peer, the client a PROXY header names, or the client a trusted
// proxy names in a request's headers. Every session (plain or TLS) asks here,
// and everything that acts per client (own-address lookups, issuance limits,
// the connection cap, the access log, the metrics allow-list) uses the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/forwarded.h"
#include "http/ip_address.h"
#include "http/network_list.h"

namespace corvane::server {

// The operator's proxies (both lists empty by default: no peer is one).
struct ProxyNetworks {
    NetworkList trusted;         // their `header` names the client
    ForwardingHeader header = ForwardingHeader::kXForwardedFor;
    NetworkList proxy_protocol;  // their connections must begin with a PROXY header
};

struct ConnectionOrigin {
    std::optional<IpAddress> client;  // the peer, or the client its PROXY header named
    bool awaits_proxy_header = false;
    bool reads_forwarding = false;  // its requests' forwarding headers name their clients
    // The client is a proxy's own address, which carries many clients'
    // requests: it is not held to the per-client connection cap.
    bool is_proxy = false;
};

// At accept.
ConnectionOrigin OriginOfPeer(const std::optional<IpAddress>& peer, const ProxyNetworks& proxies);

// Once the PROXY header is read: `named` is the client it names, if any.
void TakeProxyHeader(const std::optional<IpAddress>& named, const ProxyNetworks& proxies, ConnectionOrigin* origin);

// Where the connection counts against the per-client cap: the client's
// address (IPv6: its /64), or empty when it does not count (a proxy's own).
std::string CapKey(const ConnectionOrigin& origin);

// The client of one request on the connection: `fields` (the fields of
// proxies.header) are read only when the connection comes from a trusted
// proxy. False when they are malformed (the request is refused, and nothing
// in them believed).
bool RequestClient(const ConnectionOrigin& origin, const std::vector<std::string_view>& fields,
                   const ProxyNetworks& proxies, std::optional<IpAddress>* client);

}  // namespace corvane::server
