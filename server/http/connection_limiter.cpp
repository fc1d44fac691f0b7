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
    std::fill(network.bytes.begin() + kIpv6ClientBytes, network.bytes.end(), 0);
    return network.ToString() + "/64";
}

Admission ConnectionLimiter::Acquire(const std::string& client, bool room_made) {
    std::lock_guard lock(mutex_);
    const auto found = per_client_.find(client);
    if (found != per_client_.end() && found->second >= client_limit_) return Admission::kClientFull;
    if (total_ >= total_limit_ && !room_made) return Admission::kServiceFull;
    ++per_client_[client];
    ++total_;
    return Admission::kAdmitted;
}

void ConnectionLimiter::Release(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto found = per_client_.find(client);
    if (found == per_client_.end()) return;
    if (--found->second == 0) per_client_.erase(found);
    --total_;
}

std::size_t ConnectionLimiter::total() {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace corvane::server
