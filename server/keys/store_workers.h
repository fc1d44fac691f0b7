// The threads that talk to the key store: each owns one store connection (a
// connection is never shared between threads) and runs the jobs of its own
// lane in order. Jobs about one key go to one lane, so an instance never has
// two store calls for a key under way at once. Nothing here runs on an event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "keys/key_store.h"

namespace corvane::keys {

class StoreWorkers {
public:
    using Job = std::function<void(KeyStore&)>;

    // One lane and thread per store.
    explicit StoreWorkers(std::vector<std::unique_ptr<KeyStore>> stores);
    ~StoreWorkers();  // runs the jobs queued so far, then joins
    StoreWorkers(const StoreWorkers&) = delete;
    StoreWorkers& operator=(const StoreWorkers&) = delete;

    std::size_t lanes() const { return lanes_.size(); }

    // Queues the job on lane `lane % lanes()` unless `limit` jobs already wait
    // there; takes it only when queued.
    bool TryPost(Job& job, std::size_t limit, std::size_t lane);

    // Runs `work` on lane `lane % lanes()` and waits for its result.
    template <typename Work>
    auto Run(Work work, std::size_t lane = 0) -> decltype(work(std::declval<KeyStore&>())) {
        using Result = decltype(work(std::declval<KeyStore&>()));
        std::packaged_task<Result(KeyStore&)> task(std::move(work));
        auto result = task.get_future();
        Job job = [&task](KeyStore& store) { task(store); };
        TryPost(job, SIZE_MAX, lane);
        return result.get();
    }

    // Waits until every job queued so far, on every lane, has run.
    void Drain();

    // True when a lane's job has been running for longer than `limit`: the
    // store is not answering it (every call ends by the store's timeout).
    bool Stalled(std::chrono::steady_clock::duration limit) const;

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stopping = false;
        std::unique_ptr<KeyStore> store;
        // When the job running now started (steady clock ticks); 0 when idle.
        std::atomic<std::chrono::steady_clock::rep> busy_since{0};
        std::thread thread;
    };
    static void Serve(Lane& lane);

    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace corvane::keys
