#include "http/idle_connections.h"

namespace corvane::server {

bool IdleConnections::Enter(IdleConnection& connection) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    list_.push_back(connection);
    return true;
}

void IdleConnections::Leave(IdleConnection& connection) {
    std::lock_guard lock(mutex_);
    if (connection.is_linked()) list_.erase(list_.iterator_to(connection));
}

bool IdleConnections::EvictOldest() {
    std::lock_guard lock(mutex_);
    while (!list_.empty()) {
        IdleConnection& oldest = list_.front();
        list_.pop_front();
        if (oldest.Evict()) return true;
    }
    return false;
}

void IdleConnections::EvictAll() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    while (!list_.empty()) {
        IdleConnection& oldest = list_.front();
        list_.pop_front();
        oldest.Evict();
    }
}

}  // namespace corvane::server
