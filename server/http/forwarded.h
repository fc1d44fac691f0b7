// The client a proxy names in a request's headers: Forwarded (RFC 7239),
// X-Forwarded-For or X-Real-IP, read only when the request comes from a
// proxy the operator trusts.
//
// Each proxy on the way adds the address it was reached from at the right of
// the list, after whatever the client itself sent. So the list is read from
// the right: hops added by trusted proxies are passed over, and the first
// address no trusted proxy holds is the client's; what lies left of it may be
// anything the client wrote and is never read. A hop that names nobody
// ("unknown", an obfuscated name) ends the walk at the last address passed.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "http/ip_address.h"
#include "http/network_list.h"

namespace corvane::server {

// The header the operator's proxies set. Only that one is read: a proxy
// passes on what it does not set itself, so a client could otherwise name
// itself in another (nginx setting X-Forwarded-For passes a client's own
// Forwarded header untouched).
enum class ForwardingHeader { kForwarded, kXForwardedFor, kXRealIp };

std::string_view HeaderName(ForwardingHeader header);
// "forwarded", "x-forwarded-for" or "x-real-ip", in any case.
std::optional<ForwardingHeader> ParseForwardingHeader(std::string_view name);

enum class ForwardedState {
    kNone,       // no header names a client: the connection's peer stands
    kFound,      // `client` is the request's client
    kMalformed,  // a part of the list that had to be read is not what it should be
};

struct ForwardedClient {
    ForwardedState state = ForwardedState::kNone;
    IpAddress client;  // for kFound
};

// `fields`: each of the header's fields as received, in order (a header may
// come more than once). X-Real-IP holds one address, taken as it is.
ForwardedClient FindForwardedClient(ForwardingHeader header, const std::vector<std::string_view>& fields,
                                    const NetworkList& trusted);

}  // namespace corvane::server
