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

#include <string_view>
#include <vector>

#include "http/ip_address.h"
#include "http/network_list.h"

namespace corvane::server {

// Each field's value as received, in order (a field may come more than once).
struct ForwardingHeaders {
    std::vector<std::string_view> forwarded;
    std::vector<std::string_view> x_forwarded_for;
    std::vector<std::string_view> x_real_ip;
};

enum class ForwardedState {
    kNone,       // no header names a client: the connection's peer stands
    kFound,      // `client` is the request's client
    kMalformed,  // a part of the list that had to be read is not what it should be
};

struct ForwardedClient {
    ForwardedState state = ForwardedState::kNone;
    IpAddress client;  // for kFound
};

// Forwarded first, then X-Forwarded-For, then X-Real-IP (the first of them
// present is read). X-Real-IP holds one address, taken as it is.
ForwardedClient FindForwardedClient(const ForwardingHeaders& headers, const NetworkList& trusted);

}  // namespace corvane::server
