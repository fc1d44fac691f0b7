#include "keys/store_workers.h"

namespace corvane::keys {

StoreWorkers::StoreWorkers(std::vector<std::unique_ptr<KeyStore>> stores) : stores_(std::move(stores)) {
    for (auto& store : stores_) threads_.emplace_back([this, &store] { Serve(*store); });
}

StoreWorkers::~StoreWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool StoreWorkers::TryPost(Job& job, std::size_t limit) {
    {
        std::lock_guard lock(mutex_);
        if (jobs_.size() >= limit) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void StoreWorkers::Post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void StoreWorkers::Serve(KeyStore& store) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to run
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job(store);
        lock.lock();
    }
}

}  // namespace corvane::keys
