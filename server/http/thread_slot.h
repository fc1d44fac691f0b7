// A small number of the calling thread's own, for state kept in one copy per
// event loop (counters, lists) so that the loops never write the same cache
// line: threads get 0, 1, 2, … in the order they first ask, so the loops,
// which ask first, get copies of their own; callers take it modulo their
// number of copies, and threads beyond it share one.
#pragma once

#include <atomic>
#include <cstddef>

namespace corvane::server {

inline std::size_t ThisThreadsSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

}  // namespace corvane::server
