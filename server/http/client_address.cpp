/*
 * Works out which address is the client of a connection and of each request when proxies stand in
 * front. OriginOfPeer classifies the accepted peer against the two proxy lists. TakeProxyHeader
 * then swaps in the client a PROXY header names. CapKey and RequestClient read that origin for the
 * connection cap and for each request.
 */
#include "http/client_address.h"

#include "http/connection_limiter.h"

namespace corvane::server {

ConnectionOrigin OriginOfPeer(const std::optional<IpAddress>& peer, const ProxyNetworks& proxies) {
    ConnectionOrigin origin;
    origin.client = peer;
    if (!peer) return origin;
    // An empty list matches no peer, so Contains is consulted only for a list the operator filled.
    origin.awaits_proxy_header = !proxies.proxy_protocol.empty() && proxies.proxy_protocol.Contains(*peer);
    origin.reads_forwarding = !proxies.trusted.empty() && proxies.trusted.Contains(*peer);
    origin.is_proxy = origin.awaits_proxy_header || origin.reads_forwarding;
    return origin;
}

void TakeProxyHeader(const std::optional<IpAddress>& named, const ProxyNetworks& proxies, ConnectionOrigin* origin) {
    origin->awaits_proxy_header = false;
    // Naming nobody (a balancer's health check), the balancer is the client.
    if (!named) return;
    origin->client = named;
    // The named client is checked only against the trusted list: a second PROXY header is never
    // awaited, but a named trusted proxy still has its forwarding headers read.
    origin->reads_forwarding = proxies.trusted.Contains(*named);
    origin->is_proxy = origin->reads_forwarding;
}

std::string CapKey(const ConnectionOrigin& origin) {
    // An empty key makes the limiter count this connection toward the service total only.
    if (origin.is_proxy) return {};
    return ConnectionClient(origin.client);
}

bool RequestClient(const ConnectionOrigin& origin, const std::vector<std::string_view>& fields,
                   const ProxyNetworks& proxies, std::optional<IpAddress>* client) {
    *client = origin.client;
    if (!origin.reads_forwarding) return true;
    const ForwardedClient named = FindForwardedClient(proxies.header, fields, proxies.trusted);
    // On malformed fields *client still holds the connection's client, but the caller must refuse
    // the request.
    if (named.state == ForwardedState::kMalformed) return false;
    // With no forwarding field found, the connection's client stands.
    if (named.state == ForwardedState::kFound) *client = named.client;
    return true;
}

}  // namespace corvane::server
