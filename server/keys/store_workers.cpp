/*
 * Runs store jobs on one thread per lane. TryPost appends a job to a lane's queue under its mutex
 * and wakes the lane's thread; Serve pops jobs and runs them in order with the lock released. Run
 * and Drain post through TryPost with no queue limit, and busy_since lets Stalled spot a long job
 * from any thread.
 */
#include "keys/store_workers.h"

namespace corvane::keys {

StoreWorkers::StoreWorkers(std::vector<std::unique_ptr<KeyStore>> stores) {
    for (auto& store : stores) {
        auto lane = std::make_unique<Lane>();
        lane->store = std::move(store);
        lanes_.push_back(std::move(lane));
    }
    // Threads start only once lanes_ is complete, so none runs while the vector still grows. Each
    // captures its heap-owned Lane, which does not move.
    for (auto& lane : lanes_) lane->thread = std::thread([&lane = *lane] { Serve(lane); });
}

StoreWorkers::~StoreWorkers() {
    for (auto& lane : lanes_) {
        {
            std::lock_guard lock(lane->mutex);
            lane->stopping = true;
        }
        lane->wake.notify_all();
    }
    for (auto& lane : lanes_) lane->thread.join();
}

bool StoreWorkers::TryPost(Job& job, std::size_t limit, std::size_t index) {
    // Any number, such as one taken from a key's hash, maps onto a lane.
    Lane& lane = *lanes_[index % lanes_.size()];
    {
        std::lock_guard lock(lane.mutex);
        if (lane.jobs.size() >= limit) return false;
        lane.jobs.push_back(std::move(job));
    }
    lane.wake.notify_one();
    return true;
}

void StoreWorkers::Drain() {
    // Jobs run in order on a lane, so once the empty job has run on each lane, every job queued
    // there before it has run too.
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) Run([](KeyStore&) {}, lane);
}

bool StoreWorkers::Stalled(std::chrono::steady_clock::duration limit) const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (const auto& lane : lanes_) {
        const auto since = lane->busy_since.load();
        // Raw tick counts are compared; a busy_since of 0 means the lane is idle.
        if (since != 0 && now - since > limit.count()) return true;
    }
    return false;
}

void StoreWorkers::Serve(Lane& lane) {
    std::unique_lock lock(lane.mutex);
    while (true) {
        lane.wake.wait(lock, [&lane] { return lane.stopping || !lane.jobs.empty(); });
        // While jobs remain, stopping does not end the loop, so the queue drains first.
        if (lane.jobs.empty()) return;  // stopping, and nothing left to run
        Job job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        lock.unlock();
        // Atomic, so Stalled reads it without taking the lane's mutex.
        lane.busy_since = std::chrono::steady_clock::now().time_since_epoch().count();
        job(*lane.store);
        lane.busy_since = 0;
        lock.lock();
    }
}

}  // namespace corvane::keys
