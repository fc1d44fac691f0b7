// One client connection: reads requests within the limits, has the router
// answer them and keeps the connection alive between them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "http/client_address.h"
#include "http/connection_limiter.h"
#include "http/http_server.h"
#include "http/idle_connections.h"
#include "http/ip_address.h"

namespace corvane::server {

class RequestHandler;
class ServerObserver;

// What every session of one server shares.
struct SharedState {
    const HttpServerOptions& options;
    const RequestHandler& handler;
    ServerObserver& observer;
    ConnectionLimiter limiter;
    // Key issuance waits for a durable database commit: it runs here, never on
    // an event loop, so that lookups on the same loop do not wait for the disk.
    boost::asio::thread_pool& blocking_pool;
    // Kept-alive connections between requests.
    IdleConnections idle{};
    // Set when the server stops: replies then close their connections.
    std::atomic<bool> stopping{false};
    // Requests dispatched and not yet answered on the wire. A stopping server
    // waits for them past its grace period, so that what a handler did (a
    // key committed) is also shown.
    std::atomic<std::size_t> owed_replies{0};
    // Set when the grace period is over: work not yet begun is declined.
    std::atomic<bool> grace_over{false};
};

// Serves an accepted connection until it closes. `client_key` is the
// connection's slot in shared.limiter, already taken.
void StartSession(boost::asio::ip::tcp::socket socket, SharedState& shared, ConnectionOrigin origin,
                  std::string client_key);

}  // namespace corvane::server
