// The service's counters and gauges, shown at /metrics in the Prometheus text
// format. Every count is a relaxed atomic: the hot path takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::server::ops {

// The routes requests are counted under; anything else counts as "other".
inline constexpr std::array<std::string_view, 6> kRoutes = {"/getip", "/key", "/metrics", "/healthz", "/readyz",
                                                            "other"};
// Reasons a request is refused (Reply::outcome values).
inline constexpr std::array<std::string_view, 8> kRefusalReasons = {
    "no_key", "bad_key", "revoked_key", "rate", "quota", "issue_rate", "unknown_key_rate", "limits"};
// Upper bounds of the lookup latency buckets, in seconds.
inline constexpr std::array<double, 13> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                           0.025,  0.05,    0.1,    0.25,  0.5,   1};

class Metrics {
public:
    Metrics();

    void CountRequest(std::string_view route, int status);
    // One /getip reply that answered `addresses` addresses in `latency`.
    void CountLookups(std::uint32_t addresses, std::chrono::steady_clock::duration latency);
    // A Reply::outcome; values that are not counted are ignored.
    void CountOutcome(std::string_view outcome);
    void ConnectionOpened();
    void ConnectionClosed();
    void ConnectionRefused();
    // A data set now answers lookups: when it was built and how long it took to load.
    void DataLoaded(std::time_t built, std::chrono::steady_clock::duration load_time);
    void CountReload(bool succeeded);
    // Where the number of access keys held in memory is read, at each
    // rendering; set before the server serves.
    void WatchKeysHeld(std::function<std::size_t()> count) { keys_held_ = std::move(count); }
    // Requests answered 503 without the key store's word: its queue was full,
    // or it did not answer in time. Read at each rendering; set before serving.
    struct KeyStoreRefusals {
        std::uint64_t queue_full = 0;
        std::uint64_t timed_out = 0;
    };
    void WatchKeyStoreRefusals(std::function<KeyStoreRefusals()> count) { key_store_refusals_ = std::move(count); }
    // Where the access log's dropped lines are read (see AccessLog::Dropped);
    // without it, none are.
    void WatchAccessLogDropped(std::function<std::uint64_t()> count) { access_log_dropped_ = std::move(count); }
    // Where the operators' changes taken in (per action) are read, likewise.
    using ChangeCounts = std::function<std::vector<std::pair<std::string_view, std::uint64_t>>()>;
    void WatchKeyChanges(ChangeCounts counts) { key_changes_ = std::move(counts); }

    // The whole exposition, text format version 0.0.4.
    std::string Render() const;

private:
    static constexpr int kMinStatus = 100;
    static constexpr int kStatusCount = 500;  // 100 to 599
    using Counter = std::atomic<std::uint64_t>;

    // What every request and connection counts, one set per serving thread: a count the
    // event loops shared would move its cache line between cores on every
    // request. Rendering adds the sets up.
    struct alignas(64) RequestCounts {
        std::array<std::array<Counter, kStatusCount>, kRoutes.size()> requests{};
        std::array<Counter, kLatencyBuckets.size() + 1> latency_buckets{};  // not cumulative; the last is +Inf
        Counter latency_count{0};
        Counter latency_sum_ns{0};
        Counter lookups{0};
        Counter connections{0};
        // Opened less closed on this thread; a connection may close on
        // another, so one set's figure can be below zero, never their sum.
        std::atomic<std::int64_t> open_connections{0};
    };
    // More threads than sets share them (the counts stay atomic).
    static constexpr std::size_t kCountSets = 8;
    RequestCounts& ThisThreadsCounts();
    // Sum over the sets of one counter.
    template <typename Pick>
    std::uint64_t Total(Pick pick) const;

    std::unique_ptr<std::array<RequestCounts, kCountSets>> counts_;
    std::array<Counter, kRefusalReasons.size()> refusals_{};
    Counter keys_issued_{0};
    Counter key_store_errors_{0};
    Counter reloads_ok_{0};
    Counter reloads_failed_{0};
    std::atomic<std::int64_t> data_built_{0};
    std::atomic<double> data_loaded_at_{0};
    std::atomic<double> data_load_seconds_{0};
    double started_at_;  // process start, seconds since the epoch
    std::function<std::size_t()> keys_held_;
    std::function<KeyStoreRefusals()> key_store_refusals_;
    std::function<std::uint64_t()> access_log_dropped_;
    ChangeCounts key_changes_;
};

}  // namespace corvane::server::ops
