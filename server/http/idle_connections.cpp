#include "http/idle_connections.h"

#include "http/thread_slot.h"

namespace corvane::server {

IdleList& IdleConnections::ThisThreadsList() { return lists_[ThisThreadsSlot() % kLists]; }

bool IdleConnections::Enter(IdleConnection& connection, std::chrono::steady_clock::time_point now) {
    IdleList& list = ThisThreadsList();
    std::lock_guard lock(list.mutex);
    // EvictAll sets the flag before it takes each list's lock: seen here
    // under the lock, or this connection is in the list it empties.
    if (closing_.load(std::memory_order_relaxed)) return false;
    connection.list_ = &list;
    connection.since_ = now;
    list.connections.push_back(connection);
    return true;
}

void IdleConnections::Leave(IdleConnection& connection) {
    IdleList* const list = connection.list_;
    if (list == nullptr) return;
    std::lock_guard lock(list->mutex);
    if (connection.is_linked()) list->connections.erase(list->connections.iterator_to(connection));
}

bool IdleConnections::EvictOldest() {
    // Every list locked, always in the same order: the fronts are compared,
    // the oldest of them goes.
    std::array<std::unique_lock<std::mutex>, kLists> locks;
    for (std::size_t i = 0; i < kLists; ++i) locks[i] = std::unique_lock(lists_[i].mutex);
    for (;;) {
        IdleList* oldest = nullptr;
        for (IdleList& list : lists_) {
            if (list.connections.empty()) continue;
            if (oldest == nullptr || list.connections.front().since_ < oldest->connections.front().since_) {
                oldest = &list;
            }
        }
        if (oldest == nullptr) return false;
        IdleConnection& connection = oldest->connections.front();
        oldest->connections.pop_front();
        if (connection.Evict()) return true;
    }
}

void IdleConnections::EvictAll() {
    closing_.store(true, std::memory_order_relaxed);
    for (IdleList& list : lists_) {
        std::lock_guard lock(list.mutex);
        while (!list.connections.empty()) {
            IdleConnection& connection = list.connections.front();
            list.connections.pop_front();
            connection.Evict();
        }
    }
}

}  // namespace corvane::server
