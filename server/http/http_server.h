// The HTTP front of the service: listeners on every port, one event loop per
// thread, the limits that keep slow or greedy clients from hurting others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client_address.h"

namespace corvane::server {

class RequestHandler;
class ServerObserver;
class TlsContext;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    std::vector<std::uint16_t> ports;  // 0 picks a free port
    std::vector<std::uint16_t> tls_ports;  // the same, over TLS
    const TlsContext* tls = nullptr;       // what tls_ports serve; outlives the server
    unsigned threads = 1;
    std::chrono::milliseconds header_timeout{10'000};    // whole request head, from its first byte
    std::chrono::milliseconds keepalive_timeout{30'000};  // idle wait for the next request
    unsigned keepalive_requests = 1000;                   // requests per connection
    std::size_t max_connections = 10'000;
    std::size_t max_connections_per_client = 256;
    ProxyNetworks proxies;  // none by default: every peer is its own client
};

struct BoundPort {
    std::string address;
    std::uint16_t port;
    bool tls = false;
};

class HttpServer {
public:
    // `observer`, when given, hears of every connection and request (see
    // server_observer.h) and must outlive the server.
    HttpServer(const HttpServerOptions& options, const RequestHandler& handler,
               ServerObserver* observer = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds every port; false with *error set when one cannot be bound.
    bool Listen(std::string* error);
    std::vector<BoundPort> Ports() const;

    // Serves until Stop(); runs the event loops on `threads` threads.
    void Run();
    // Runs `task` once on each event loop's thread, soon; from any thread.
    void PostToEachLoop(const std::function<void()>& task);
    // Stops accepting, closes idle connections, lets requests in flight
    // finish for a moment (two seconds), then ends Run(); a request whose
    // handler is still at work then is answered first. Safe from any thread
    // but the event loops.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::server
