// What the HTTP front asks of the service above it: a reply for a request.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "http/ip_address.h"
#include "http/reply.h"
#include "http/same_origin.h"

namespace corvane::server {

struct Request {
    std::string_view method;   // "GET", "POST", …
    std::string_view target;   // "/getip?ip=…"
    std::string_view accept;   // the Accept header, may be empty
    RequestOrigin origin;      // where a browser says the request comes from
    std::optional<IpAddress> client;
    bool secure = false;       // it came over TLS
};

// Takes the reply, once; callable from any thread.
using Responder = std::function<void(Reply)>;

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Called on an event loop for GET and the like, on the blocking pool for
    // POST. Answers through `respond`, at once or later from another thread
    // (when the answer waits on something slow, which an event loop must
    // not); the views in `request` live until `respond` is called.
    virtual void Handle(const Request& request, Responder respond) const = 0;
};

}  // namespace corvane::server
