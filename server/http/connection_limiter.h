// Counts open connections, overall and per client, so that one client cannot
// take every connection the service allows.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::server {

class ConnectionLimiter {
public:
    ConnectionLimiter(std::size_t total, std::size_t per_client) : total_limit_(total), client_limit_(per_client) {}

    // Takes a slot for `client`; false when the service or the client is full.
    bool Acquire(const std::string& client);
    void Release(const std::string& client);
    std::size_t total();

private:
    std::mutex mutex_;
    const std::size_t total_limit_;
    const std::size_t client_limit_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> per_client_;
};

// One connection's slot in the limiter, given back when the connection ends.
class ConnectionTicket {
public:
    ConnectionTicket(ConnectionLimiter& limiter, std::string client)
        : limiter_(limiter), client_(std::move(client)) {}
    ~ConnectionTicket() { limiter_.Release(client_); }
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    ConnectionLimiter& limiter_;
    std::string client_;
};

}  // namespace corvane::server
