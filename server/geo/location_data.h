// The location data of one load: both city databases and the ASN table, and
// the store that swaps a freshly loaded set in while lookups go on.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "geo/asn_table.h"
#include "geo/city_database.h"
#include "geo/city_names.h"

namespace corvane::server {

struct LocationData {
    std::unique_ptr<CityDatabase> city_v4;
    std::unique_ptr<CityDatabase> city_v6;
    AsnTable asn;
    CityNames city_names;
    std::string city_date;  // when the city data was built, "2026-06-05" (UTC)

    // When the city data was built (the later of its two files).
    std::time_t BuildTime() const { return std::max(city_v4->build_time(), city_v6->build_time()); }

    // Loads data_dir/dbip-city/*.mmdb, data_dir/asn/*.csv and
    // data_dir/names/city-names.tsv (scripts/fetch-data.sh puts them there);
    // nullptr with *error set when a file is missing or bad.
    static std::shared_ptr<const LocationData> Load(const std::string& data_dir, std::string* error);
    // Whether every file Load() reads is there and readable, without reading
    // it: false with *error naming the first that is not.
    static bool FilesPresent(const std::string& data_dir, std::string* error);
};

// Holds the current data. Each lookup holds a reference, so a reload that
// replaces the data never pulls it from under a lookup in flight; the old set
// is freed when its last lookup ends.
class LocationStore {
public:
    explicit LocationStore(std::shared_ptr<const LocationData> data)
        : current_(std::move(data)), version_(NextVersion()) {}
    // A reference of the caller's own, for a lookup that may outlive the call.
    std::shared_ptr<const LocationData> Current() const { return current_.load(std::memory_order_acquire); }
    // For a lookup answered before the caller returns: the calling thread's
    // own reference, renewed when the data is replaced, so that a lookup
    // touches no count the event loops share (one whose cache line would move
    // between cores on every request). A thread lets go of a replaced set at
    // its next call: the server makes one on each loop after a reload.
    const LocationData& ForThisThread() const;
    void Replace(std::shared_ptr<const LocationData> data) {
        current_.store(std::move(data), std::memory_order_release);
        version_.store(NextVersion(), std::memory_order_release);
    }

private:
    // Unique across stores, so that a thread's reference is never taken for
    // another store's that happens to live at the same address.
    static std::uint64_t NextVersion();

    std::atomic<std::shared_ptr<const LocationData>> current_;
    std::atomic<std::uint64_t> version_;
};

}  // namespace corvane::server
