// Reloads the location data on SIGHUP, on a thread of its own, so that neither
// lookups nor a stop wait for it. A reload still under way when the server
// stops is abandoned: it runs to its end alone and its data is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "geo/location_data.h"
#include "ops/metrics.h"

namespace corvane::server {

class DataReloader {
public:
    // `metrics`, when given, counts each reload and learns the new set's
    // dates. `replaced`, when given, runs on the reload's thread once a new
    // set has replaced the old (never after this reloader is gone).
    DataReloader(LocationStore& store, std::string data_dir, ops::Metrics* metrics = nullptr,
                 std::function<void()> replaced = {});
    ~DataReloader();  // abandons a reload under way
    DataReloader(const DataReloader&) = delete;
    DataReloader& operator=(const DataReloader&) = delete;

    // Starts a reload; while one runs, another is not started.
    void Start();
    // From now on a reload under way (or started later) neither replaces the
    // data nor runs `replaced`: what those refer to may then be torn down.
    void Abandon();

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the reload thread, which may outlive this
    std::string data_dir_;
};

}  // namespace corvane::server
