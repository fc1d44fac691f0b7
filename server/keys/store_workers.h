// The threads that talk to the key store: each owns one store connection (a
// connection is never shared between threads) and runs jobs from one queue.
// Nothing here runs on an event loop.
#pragma once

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

    // One thread per store.
    explicit StoreWorkers(std::vector<std::unique_ptr<KeyStore>> stores);
    ~StoreWorkers();  // runs the jobs queued so far, then joins
    StoreWorkers(const StoreWorkers&) = delete;
    StoreWorkers& operator=(const StoreWorkers&) = delete;

    // Queues the job unless `limit` jobs already wait; takes it only when queued.
    bool TryPost(Job& job, std::size_t limit);
    void Post(Job job);

    // Runs `work` on a worker and waits for its result.
    template <typename Work>
    auto Run(Work work) -> decltype(work(std::declval<KeyStore&>())) {
        using Result = decltype(work(std::declval<KeyStore&>()));
        std::packaged_task<Result(KeyStore&)> task(std::move(work));
        auto result = task.get_future();
        Post([&task](KeyStore& store) { task(store); });
        return result.get();
    }

private:
    void Serve(KeyStore& store);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<KeyStore>> stores_;
    std::vector<std::thread> threads_;
};

}  // namespace corvane::keys
