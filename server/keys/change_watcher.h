// Follows the store's change log on a thread and connection of its own, so
// that an operator's change (a key revoked or restored, a quota set) reaches
// the keys this instance holds in memory: at once on PostgreSQL, which
// announces each change, and within kChangeRecheck on both stores, which is
// also how long a missed announcement can be late.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "keys/key_store.h"

namespace corvane::keys {

class ChangeWatcher {
public:
    using Apply = std::function<void(const std::vector<KeyChange>&)>;

    // Reads the entries after `after` from now on and hands them to `apply`, in order.
    ChangeWatcher(std::unique_ptr<KeyStore> store, std::int64_t after, Apply apply);
    ~ChangeWatcher();  // wakes the thread and joins it
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

private:
    void Serve();

    std::unique_ptr<KeyStore> store_;
    std::int64_t after_;
    const Apply apply_;
    int wake_fd_;  // an eventfd, written to stop
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace corvane::keys
