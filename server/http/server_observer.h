// What the HTTP front tells whoever watches it (counters, the access log):
// connections coming and going and each answered request. Called on the event
// loops, so an observer must be quick and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/ip_address.h"

namespace corvane::server {

// One answered request. The views live until OnRequestDone returns; for a
// request refused before its head was read, method and target are empty.
struct RequestRecord {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string_view user_agent;
    std::string_view referer;
    std::optional<IpAddress> client;
    int status = 0;
    std::size_t body_bytes = 0;  // as sent: none for HEAD
    std::string_view route;      // Reply::route, outcome and lookups
    std::string_view outcome;
    std::uint32_t lookups = 0;
    std::chrono::steady_clock::duration elapsed{};  // from the complete head to the last byte written
};

class ServerObserver {
public:
    virtual ~ServerObserver() = default;
    virtual void OnConnectionOpened() {}
    virtual void OnConnectionClosed() {}
    // A connection turned away at once because the connection limits were reached.
    virtual void OnConnectionRefused() {}
    virtual void OnRequestDone(const RequestRecord&) {}
};

}  // namespace corvane::server
