// What the HTTP front asks of the service above it: a reply for a request.
#pragma once

#include <optional>
#include <string_view>

#include "http/ip_address.h"
#include "http/reply.h"

namespace corvane::server {

struct Request {
    std::string_view method;   // "GET", "POST", …
    std::string_view target;   // "/getip?ip=…"
    std::string_view accept;   // the Accept header, may be empty
    std::optional<IpAddress> client;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Called on an event loop for GET and the like, on the blocking pool for
    // POST; the views in `request` live until it returns.
    virtual Reply Handle(const Request& request) const = 0;
};

}  // namespace corvane::server
