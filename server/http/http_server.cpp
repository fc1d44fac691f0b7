#include "http/http_server.h"

#include <boost/asio.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "http/ip_address.h"
#include "http/refusal.h"
#include "http/server_observer.h"
#include "http/session.h"
#include "http/tls_session.h"

namespace corvane::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr int kListenBacklog = 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// Past the grace period, how long replies under way are waited for: longer
// than a key store's busy wait (5 s) and a reply's write timeout (10 s) together.
constexpr auto kOwedReplyWait = std::chrono::seconds(16);
// Refused connections waiting for their clients to close (see refusal.h).
constexpr std::size_t kMaxLingeringRefusals = 1024;

// SO_REUSEPORT, which Asio does not name.
class ReusePort {
public:
    explicit ReusePort(bool on) : value_(on ? 1 : 0) {}
    template <class Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <class Protocol> int name(const Protocol&) const { return SO_REUSEPORT; }
    template <class Protocol> const int* data(const Protocol&) const { return &value_; }
    template <class Protocol> std::size_t size(const Protocol&) const { return sizeof value_; }

private:
    int value_;
};

// One loop's listening socket of a port, and where its next accept
// writes the peer's address.
struct Listener {
    Listener(asio::io_context& loop, bool tls) : acceptor(loop), tls(tls) {}
    tcp::acceptor acceptor;
    tcp::endpoint peer;
    const bool tls;
};

// Stands in when nobody watches.
ServerObserver& NoObserver() {
    static ServerObserver none;
    return none;
}

}  // namespace

struct HttpServer::Impl {
    Impl(const HttpServerOptions& options, const RequestHandler& handler, ServerObserver& observer)
        : options(options),
          blocking_pool(1),
          shared{this->options, handler, observer, ConnectionLimiter(options.max_connections, options.max_connections_per_client),
                 blocking_pool} {
        const unsigned threads = std::max(1u, options.threads);
        // One thread per loop, and a connection's socket is only touched on its
        // loop: the reactor's per-socket locks are not needed. The scheduler
        // keeps its lock, as replies from the blocking pool are posted to the loops.
        for (unsigned i = 0; i < threads; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
        }
    }

    // Each loop accepts on its own socket of every port and serves what it
    // accepts, so a connection never changes threads.
    // The peer's address comes with the accept: no getpeername() per connection.
    void Accept(Listener& listener) {
        tcp::acceptor& acceptor = listener.acceptor;
        acceptor.async_accept(listener.peer, [this, &listener](error_code ec, tcp::socket socket) {
            if (shared.stopping) return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather than spin.
                std::fprintf(stderr, "corvane-server: accept failed: %s\n", ec.message().c_str());
                auto timer = std::make_shared<asio::steady_timer>(listener.acceptor.get_executor(), kAcceptRetryDelay);
                timer->async_wait([this, &listener, timer](error_code) {
                    if (!shared.stopping) Accept(listener);
                });
                return;
            }
            OnAccepted(std::move(socket), listener.peer, listener.tls);
            Accept(listener);
        });
    }

    void OnAccepted(tcp::socket socket, const tcp::endpoint& peer, bool tls) {
        ConnectionOrigin origin = OriginOfPeer(FromSockaddr(peer.data()), options.proxies);
        std::string client_key = CapKey(origin);
        Admission admission = shared.limiter.Acquire(client_key);
        // A full server makes room by closing the connection idle the longest.
        if (admission == Admission::kServiceFull && shared.idle.EvictOldest()) {
            admission = shared.limiter.Acquire(client_key, true);
        }
        if (admission != Admission::kAdmitted) {
            shared.observer.OnConnectionRefused();
            // A TLS client could only read a 503 after a handshake, which is
            // what a full server cannot afford: it is closed.
            if (tls) return;
            return RefuseConnection(std::move(socket), refusals);
        }
        if (tls) return StartTlsSession(std::move(socket), shared, std::move(origin), std::move(client_key));
        StartSession(std::move(socket), shared, std::move(origin), std::move(client_key));
    }

    HttpServerOptions options;
    asio::thread_pool blocking_pool;
    SharedState shared;
    RefusalBudget refusals{kMaxLingeringRefusals};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<Listener>> listeners;       // one per port, on the first loop
    std::vector<std::unique_ptr<Listener>> loop_listeners;  // the other loops' sockets of the same ports
};

HttpServer::HttpServer(const HttpServerOptions& options, const RequestHandler& handler, ServerObserver* observer)
    : impl_(std::make_unique<Impl>(options, handler, observer ? *observer : NoObserver())) {}

HttpServer::~HttpServer() {
    Stop();
    impl_->blocking_pool.join();
}

bool HttpServer::Listen(std::string* error) {
    error_code ec;
    const auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) {
        *error = "bad listen address " + impl_->options.address + ": " + ec.message();
        return false;
    }
    if (!impl_->options.tls_ports.empty() && impl_->options.tls == nullptr) {
        *error = "TLS ports without a certificate";
        return false;
    }
    std::vector<std::pair<std::uint16_t, bool>> ports;  // and whether it is a TLS port
    for (const std::uint16_t port : impl_->options.ports) ports.emplace_back(port, false);
    for (const std::uint16_t port : impl_->options.tls_ports) ports.emplace_back(port, true);
    for (const auto& [port, tls] : ports) {
        const auto fail = [&](const error_code& why) {
            *error = "cannot listen on " + impl_->options.address + ":" + std::to_string(port) + ": " + why.message();
            return false;
        };
        // The loops' sockets share their port (SO_REUSEPORT), which would also
        // let a second server share it unnoticed: a port someone holds is
        // refused first, as a socket of its own would be.
        if (port != 0) {
            tcp::acceptor probe(*impl_->contexts.front());
            const tcp::endpoint endpoint(address, port);
            probe.open(endpoint.protocol(), ec);
            if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) probe.bind(endpoint, ec);
            if (ec) return fail(ec);
        }
        // A listening socket per loop on the same port: the kernel spreads new
        // connections over them, and a connection wakes only the loop that
        // serves it (one socket shared by the loops woke them all, and all but
        // one found nothing to accept). The first socket's port (chosen by the
        // system for port 0) is the others' port.
        std::uint16_t bound_port = port;
        for (std::size_t i = 0; i < impl_->contexts.size(); ++i) {
            auto listener = std::make_unique<Listener>(*impl_->contexts[i], tls);
            tcp::acceptor& acceptor = listener->acceptor;
            const tcp::endpoint endpoint(address, bound_port);
            acceptor.open(endpoint.protocol(), ec);
            if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) acceptor.set_option(ReusePort(true), ec);
            if (!ec) acceptor.bind(endpoint, ec);
            if (!ec) acceptor.listen(kListenBacklog, ec);
            if (!ec && i == 0) bound_port = acceptor.local_endpoint(ec).port();
            if (ec) return fail(ec);
            (i == 0 ? impl_->listeners : impl_->loop_listeners).push_back(std::move(listener));
        }
    }
    return true;
}

std::vector<BoundPort> HttpServer::Ports() const {
    std::vector<BoundPort> ports;
    for (const auto& listener : impl_->listeners) {
        error_code ec;
        const auto endpoint = listener->acceptor.local_endpoint(ec);
        if (!ec) ports.push_back({endpoint.address().to_string(), endpoint.port(), listener->tls});
    }
    return ports;
}

void HttpServer::Run() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& context : impl_->contexts) guards.push_back(asio::make_work_guard(*context));
    for (auto* list : {&impl_->listeners, &impl_->loop_listeners}) {
        for (auto& listener : *list) {
            asio::post(listener->acceptor.get_executor(), [this, l = listener.get()] { impl_->Accept(*l); });
        }
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
        threads.emplace_back([context = impl_->contexts[i].get()] { context->run(); });
    }
    impl_->contexts.front()->run();
    for (auto& thread : threads) thread.join();
}

void HttpServer::PostToEachLoop(const std::function<void()>& task) {
    for (auto& context : impl_->contexts) asio::post(*context, task);
}

void HttpServer::Stop() {
    if (impl_->shared.stopping.exchange(true)) return;
    // No new connections; idle kept-alive connections close now; requests in
    // flight are answered (and their connections closed) for up to
    // kStopGrace, then the loops end and what is still open is closed.
    for (auto* list : {&impl_->listeners, &impl_->loop_listeners}) {
        for (auto& listener : *list) {
            asio::post(listener->acceptor.get_executor(), [a = &listener->acceptor] {
                error_code ignored;
                a->close(ignored);
            });
        }
    }
    impl_->shared.idle.EvictAll();
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (impl_->shared.limiter.total() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStopPoll);
    }
    // What handlers are still doing (a key being committed, a lookup waiting
    // on the key store) is shown rather than dropped: work not yet begun is
    // declined, and the loops run on until the replies owed have left.
    impl_->shared.grace_over = true;
    if (const std::size_t owed = impl_->shared.owed_replies; owed > 0) {
        std::fprintf(stderr, "corvane-server: waiting for %zu replies under way\n", owed);
    }
    const auto owed_deadline = std::chrono::steady_clock::now() + kOwedReplyWait;
    while (impl_->shared.owed_replies > 0 && std::chrono::steady_clock::now() < owed_deadline) {
        std::this_thread::sleep_for(kStopPoll);
    }
    for (auto& context : impl_->contexts) context->stop();
}

}  // namespace corvane::server
