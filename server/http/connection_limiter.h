// Counts open connections, overall and per client, so that one client cannot
// take every connection the service allows.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/ip_address.h"

namespace corvane::server {

// Whose connection it is, as counted against the per-client cap: an IPv4
// address, or an IPv6 /64, since an IPv6 host usually holds a whole /64 and
// can connect from any address in it.
std::string ConnectionClient(const std::optional<IpAddress>& peer);

enum class Admission { kAdmitted, kClientFull, kServiceFull };

class ConnectionLimiter {
public:
    ConnectionLimiter(std::size_t total, std::size_t per_client) : total_limit_(total), client_limit_(per_client) {}

    // Takes a slot for `client`; an empty `client` (a proxy's own connection)
    // counts toward the service's cap only. With `room_made` (an idle
    // connection is being closed for this one) the service's cap may be
    // passed until it closes.
    Admission Acquire(const std::string& client, bool room_made = false);
    void Release(const std::string& client);
    // An open connection turns out to be another client's (a PROXY header
    // named it): false, and nothing moved, when that client is at its cap.
    bool Move(const std::string& from, const std::string& to);
    std::size_t total();

private:
    bool ClientFull(const std::string& client) const;
    bool ReleaseClient(const std::string& client);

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
    // See ConnectionLimiter::Move.
    bool MoveTo(std::string client) {
        if (!limiter_.Move(client_, client)) return false;
        client_ = std::move(client);
        return true;
    }
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    ConnectionLimiter& limiter_;
    std::string client_;
};

}  // namespace corvane::server
