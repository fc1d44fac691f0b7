// The answer to a connection the server has no room for: a 503 that reaches
// the client. Closing a socket whose request is still unread makes the kernel
// send a reset, and a Windows client then drops the reply it had received; so
// the write side is shut down and what the client sends is read and dropped
// until it closes, within a small bound of time and bytes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>

namespace corvane::server {

// Refusals waiting for their clients to close, so that a flood of refused
// connections cannot hold descriptors without bound.
class RefusalBudget {
public:
    explicit RefusalBudget(std::size_t limit) : limit_(limit) {}
    bool Take();
    void Give() { --open_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};
};

// Sends the 503 and lingers; past the budget, closes at once after the reply.
void RefuseConnection(boost::asio::ip::tcp::socket socket, RefusalBudget& budget);

}  // namespace corvane::server
