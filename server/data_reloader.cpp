#include "data_reloader.h"

#include <cstdio>
#include <mutex>
#include <thread>

namespace corvane::server {

struct DataReloader::State {
    std::mutex mutex;
    LocationStore* store;  // null once abandoned
    bool running = false;
};

DataReloader::DataReloader(LocationStore& store, std::string data_dir)
    : state_(std::make_shared<State>()), data_dir_(std::move(data_dir)) {
    state_->store = &store;
}

DataReloader::~DataReloader() {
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
        auto data = LocationData::Load(data_dir, &error);
        std::lock_guard lock(state->mutex);
        state->running = false;
        if (state->store == nullptr) return;
        if (data) {
            state->store->Replace(std::move(data));
            std::fprintf(stderr, "corvane-server: data reloaded\n");
        } else {
            std::fprintf(stderr, "corvane-server: reload failed, keeping the old data: %s\n", error.c_str());
        }
    }).detach();
}

}  // namespace corvane::server
