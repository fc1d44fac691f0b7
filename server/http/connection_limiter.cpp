#include "http/connection_limiter.h"

namespace corvane::server {

bool ConnectionLimiter::Acquire(const std::string& client) {
    std::lock_guard lock(mutex_);
    if (total_ >= total_limit_) return false;
    std::size_t& count = per_client_[client];
    if (count >= client_limit_) {
        if (count == 0) per_client_.erase(client);
        return false;
    }
    ++count;
    ++total_;
    return true;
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
