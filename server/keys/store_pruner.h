// Keeps the store from growing for ever: deletes keys no one has used for a
// long time, and usage rows past their retention. A pass runs at start and
// then about once an hour, on a thread of its own; each of its steps is one
// short job on the store workers (a batch of rows), so lookups and
// issuance queued meanwhile go first and the store is never held for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "keys/key_service.h"
#include "keys/store_workers.h"

namespace corvane::keys {

class StorePruner {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Starts the first pass at once.
    StorePruner(StoreWorkers& workers, const KeyServiceOptions& options);
    ~StorePruner();  // waits for the step under way, then stops
    StorePruner(const StorePruner&) = delete;
    StorePruner& operator=(const StorePruner&) = delete;

    // Runs a pass now and waits for it (after one under way, if any).
    PruneCounts RunPass();

private:
    void Serve();

    StoreWorkers& workers_;
    const std::uint32_t unused_key_days_;
    const std::uint32_t usage_days_;
    const WallClock now_;

    std::mutex pass_mutex_;  // one pass at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::keys
