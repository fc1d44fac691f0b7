/*
 * Runs location-data reloads on detached threads that share a State with the DataReloader through
 * a shared_ptr. Start marks a reload as running under the mutex and launches the thread. The
 * thread loads without the lock, then takes it to clear the running flag, record metrics and
 * replace the store's data. It skips the replacement if Abandon has nulled the store first.
 */
#include "data_reloader.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <thread>

namespace corvane::server {

// Held by the reloader and by each reload thread, so it survives the reloader while a thread is
// still loading. Once threads exist, each field is read and written under mutex.
struct DataReloader::State {
    std::mutex mutex;
    LocationStore* store;  // null once abandoned
    ops::Metrics* metrics;
    std::function<void()> replaced;
    // Set by Start and cleared by the reload thread, so at most one reload runs at a time.
    bool running = false;
};

DataReloader::DataReloader(LocationStore& store, std::string data_dir, ops::Metrics* metrics,
                           std::function<void()> replaced)
    : state_(std::make_shared<State>()), data_dir_(std::move(data_dir)) {
    state_->store = &store;
    state_->metrics = metrics;
    state_->replaced = std::move(replaced);
}

DataReloader::~DataReloader() { Abandon(); }

void DataReloader::Abandon() {
    // The reload thread replaces the data and runs `replaced` under this
    // lock: once it is taken here, neither happens again.
    std::lock_guard lock(state_->mutex);
    state_->store = nullptr;
}

void DataReloader::Start() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) {
            std::fprintf(stderr, "corvane-server: a reload is already under way\n");
            return;
        }
        state_->running = true;
    }
    std::fprintf(stderr, "corvane-server: reloading the data from %s\n", data_dir_.c_str());
    // Detached: a reload stuck on a slow disk must not hold up the stop.
    std::thread([state = state_, data_dir = data_dir_] {
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        auto data = LocationData::Load(data_dir, &error);
        const auto load_time = std::chrono::steady_clock::now() - started;
        // The lock is taken only after loading, so Abandon and Start never wait on the disk.
        std::lock_guard lock(state->mutex);
        // Cleared before the abandonment check, so a failed or abandoned reload still lets a later
        // Start begin a new one.
        state->running = false;
        if (state->store == nullptr) return;
        if (state->metrics != nullptr) {
            state->metrics->CountReload(data != nullptr);
            if (data) state->metrics->DataLoaded(data->BuildTime(), load_time);
        }
        if (data) {
            // The note is copied out before the data is moved into the store.
            const std::string note = data->asn.RepairNote();
            state->store->Replace(std::move(data));
            if (state->replaced) state->replaced();
            std::fprintf(stderr, "corvane-server: data reloaded\n");
            if (!note.empty()) std::fprintf(stderr, "corvane-server: %s\n", note.c_str());
        } else {
            std::fprintf(stderr, "corvane-server: reload failed, keeping the old data: %s\n", error.c_str());
        }
    }).detach();
}

}  // namespace corvane::server
