/*
 * Counts open connections under one mutex: a service total plus a map from client key to count.
 * Acquire admits a connection, Release undoes it, and Move re-keys an open connection once a PROXY
 * header names its real client. An empty key counts toward the total only. Map entries are erased
 * at zero.
 */
#include "http/connection_limiter.h"

#include <algorithm>

namespace corvane::server {

namespace {

constexpr std::size_t kIpv6ClientBytes = 8;  // a /64

}  // namespace

std::string ConnectionClient(const std::optional<IpAddress>& peer) {
    if (!peer) return {};
    if (peer->is_v4()) return peer->ToString();
    IpAddress network = *peer;
    // Keeps the first 8 of 16 bytes, so every address in one /64 yields the same key.
    std::fill(network.bytes.begin() + kIpv6ClientBytes, network.bytes.end(), 0);
    return network.ToString() + "/64";
}

Admission ConnectionLimiter::Acquire(const std::string& client, bool room_made) {
    std::lock_guard lock(mutex_);
    // The per-client cap is checked first, and room_made never lifts it.
    if (ClientFull(client)) return Admission::kClientFull;
    // With room_made, total_ may go past total_limit_ until the idle connection's Release brings
    // it back.
    if (total_ >= total_limit_ && !room_made) return Admission::kServiceFull;
    if (!client.empty()) ++per_client_[client];
    ++total_;
    return Admission::kAdmitted;
}

void ConnectionLimiter::Release(const std::string& client) {
    std::lock_guard lock(mutex_);
    if (!client.empty() && !ReleaseClient(client)) return;
    --total_;
}

bool ConnectionLimiter::Move(const std::string& from, const std::string& to) {
    // An unchanged key needs no lock and no count change.
    if (from == to) return true;
    std::lock_guard lock(mutex_);
    if (ClientFull(to)) return false;
    if (!to.empty()) ++per_client_[to];
    // total_ is left alone because the connection stays open. `to` is counted before `from` is
    // released, under the same lock.
    if (!from.empty()) ReleaseClient(from);
    return true;
}

bool ConnectionLimiter::ClientFull(const std::string& client) const {
    if (client.empty()) return false;
    const auto found = per_client_.find(client);
    return found != per_client_.end() && found->second >= client_limit_;
}

bool ConnectionLimiter::ReleaseClient(const std::string& client) {
    const auto found = per_client_.find(client);
    if (found == per_client_.end()) return false;
    // Erasing at zero keeps the map to clients that hold open connections.
    if (--found->second == 0) per_client_.erase(found);
    return true;
}

std::size_t ConnectionLimiter::total() {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace corvane::server
