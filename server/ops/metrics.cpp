/*
 * Counts requests, lookups, connections and outcomes in relaxed atomics and renders them as
 * Prometheus text on demand. Per-request and per-connection counts go to one of kCountSets sets
 * chosen by the calling thread's slot, and Render sums the sets through Total. Rarer events
 * (outcomes, reloads, data loads) use single atomics. Figures kept elsewhere are pulled through
 * callbacks at each rendering. Each callback's family appears only when its callback is set,
 * except the access log's dropped lines, which show 0 without one.
 */
#include "ops/metrics.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "http/reply.h"
#include "http/thread_slot.h"
#include "ops/build_info.h"

namespace corvane::server::ops {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

double SecondsSinceEpoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The shortest text that reads back as the same value.
template <typename Number>
void AppendNumber(std::string* out, Number value) {
    fmt::format_to(std::back_inserter(*out), "{}", value);
}

// Writes a metric family's HELP and TYPE lines.
void Family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
    out->append("# HELP ").append(name).append(" ").append(help).append("\n");
    out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name{labels} value
template <typename Number>
void Sample(std::string* out, std::string_view name, std::string_view labels, Number value) {
    out->append(name);
    if (!labels.empty()) out->append("{").append(labels).append("}");
    out->append(" ");
    AppendNumber(out, value);
    out->append("\n");
}

// A family of one unlabelled sample.
template <typename Number>
void Single(std::string* out, std::string_view name, std::string_view type, std::string_view help, Number value) {
    Family(out, name, type, help);
    Sample(out, name, "", value);
}

// Searches every entry but the last, so an unknown route yields the last index. For example,
// "/key" gives 1 and "/favicon.ico" gives 5, the "other" slot.
std::size_t RouteIndex(std::string_view route) {
    const auto found = std::find(kRoutes.begin(), kRoutes.end() - 1, route);
    return static_cast<std::size_t>(found - kRoutes.begin());  // "other" when not found
}

}  // namespace

// The sets hold about 190 KB of request counters (8 sets × 6 routes × 500 statuses × 8 bytes),
// kept behind counts_. started_at_ is the construction time, exported as the process start.
Metrics::Metrics()
    : counts_(std::make_unique<std::array<RequestCounts, kCountSets>>()), started_at_(SecondsSinceEpoch()) {}

// The slot modulo kCountSets picks the set, so slots 3 and 11 both land in set 3. Sharing stays
// correct because every counter is atomic.
Metrics::RequestCounts& Metrics::ThisThreadsCounts() { return (*counts_)[ThisThreadsSlot() % kCountSets]; }

// Each set's counter is loaded separately with relaxed order, so a total sums values read at
// slightly different moments rather than one snapshot.
template <typename Pick>
std::uint64_t Metrics::Total(Pick pick) const {
    std::uint64_t total = 0;
    for (const RequestCounts& counts : *counts_) total += pick(counts).load(kRelaxed);
    return total;
}

void Metrics::CountRequest(std::string_view route, int status) {
    // Statuses outside 100 to 599 are not counted at all. Inside, 404 lands at index 304 of its
    // route's row.
    if (status < kMinStatus || status >= kMinStatus + kStatusCount) return;
    ThisThreadsCounts().requests[RouteIndex(route)][status - kMinStatus].fetch_add(1, kRelaxed);
}

void Metrics::CountLookups(std::uint32_t addresses, std::chrono::steady_clock::duration latency) {
    RequestCounts& counts = ThisThreadsCounts();
    counts.lookups.fetch_add(addresses, kRelaxed);
    const double seconds = std::chrono::duration<double>(latency).count();
    // lower_bound picks the first bound at or above the latency, so a value equal to a bound
    // counts in it. For example, 0.003 s goes to index 5 (0.005), and anything above 1 s goes to
    // index 13, the +Inf slot.
    const auto bucket = std::lower_bound(kLatencyBuckets.begin(), kLatencyBuckets.end(), seconds);
    counts.latency_buckets[bucket - kLatencyBuckets.begin()].fetch_add(1, kRelaxed);
    counts.latency_count.fetch_add(1, kRelaxed);
    // The sum is kept as whole nanoseconds so it can be added atomically; duration_cast truncates
    // any finer part.
    counts.latency_sum_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count(), kRelaxed);
}

void Metrics::CountOutcome(std::string_view outcome) {
    if (outcome.empty()) return;
    // Issued keys and key store errors have their own counters, each refusal reason indexes
    // refusals_, and any other outcome is ignored.
    if (outcome == outcomes::kKeyIssued) {
        keys_issued_.fetch_add(1, kRelaxed);
    } else if (outcome == outcomes::kKeyStoreError) {
        key_store_errors_.fetch_add(1, kRelaxed);
    } else if (const auto reason = std::find(kRefusalReasons.begin(), kRefusalReasons.end(), outcome);
               reason != kRefusalReasons.end()) {
        refusals_[reason - kRefusalReasons.begin()].fetch_add(1, kRelaxed);
    }
}

void Metrics::ConnectionOpened() {
    RequestCounts& counts = ThisThreadsCounts();
    counts.connections.fetch_add(1, kRelaxed);
    // connections only grows, while open_connections is undone by ConnectionClosed, possibly on
    // another thread's set.
    counts.open_connections.fetch_add(1, kRelaxed);
}

void Metrics::ConnectionClosed() { ThisThreadsCounts().open_connections.fetch_sub(1, kRelaxed); }

// A refused connection goes through CountOutcome with outcomes::kLimits, sharing a counter with
// requests refused for that outcome.
void Metrics::ConnectionRefused() { CountOutcome(outcomes::kLimits); }

// These are three separate stores, so a render running meanwhile can see the new build time beside
// the old load figures.
void Metrics::DataLoaded(std::time_t built, std::chrono::steady_clock::duration load_time) {
    data_built_.store(built, kRelaxed);
    data_loaded_at_.store(SecondsSinceEpoch(), kRelaxed);
    data_load_seconds_.store(std::chrono::duration<double>(load_time).count(), kRelaxed);
}

void Metrics::CountReload(bool succeeded) { (succeeded ? reloads_ok_ : reloads_failed_).fetch_add(1, kRelaxed); }

std::string Metrics::Render() const {
    std::string out;
    out.reserve(8 * 1024);

    Family(&out, "corvane_build_info", "gauge", "The version and commit this server was built from; always 1.");
    Sample(&out, "corvane_build_info",
           fmt::format("version=\"{}\",commit=\"{}\"", BuildVersion(), BuildCommit()), 1);

    Family(&out, "corvane_requests_total", "counter", "HTTP requests answered, by route and status.");
    // All 3000 route and status pairs are summed, but zero totals are skipped. Only statuses seen
    // so far appear, e.g. route 0 with i 304 gives route="/getip",status="404".
    for (std::size_t route = 0; route < kRoutes.size(); ++route) {
        for (int i = 0; i < kStatusCount; ++i) {
            const std::uint64_t count = Total([&](const RequestCounts& c) -> const Counter& { return c.requests[route][i]; });
            if (count == 0) continue;
            const std::string labels = "route=\"" + std::string(kRoutes[route]) + "\",status=\"" +
                                       std::to_string(kMinStatus + i) + "\"";
            Sample(&out, "corvane_requests_total", labels, count);
        }
    }

    Single(&out, "corvane_lookups_total", "counter", "Addresses answered by /getip.", Total([](const RequestCounts& c) -> const Counter& { return c.lookups; }));

    Family(&out, "corvane_lookup_duration_seconds", "histogram",
           "Time to answer a /getip request that looked addresses up, from its head to its last byte.");
    std::uint64_t cumulative = 0;
    // Buckets are stored per range; the running sum makes each le sample cumulative, so per-bucket
    // 2, 0, 5 render as 2, 2, 7.
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        cumulative += Total([i](const RequestCounts& c) -> const Counter& { return c.latency_buckets[i]; });
        Sample(&out, "corvane_lookup_duration_seconds_bucket", fmt::format("le=\"{}\"", kLatencyBuckets[i]), cumulative);
    }
    // Read after the buckets, so +Inf is never below the last bound under concurrent updates.
    const std::uint64_t count =
        std::max(cumulative + Total([](const RequestCounts& c) -> const Counter& { return c.latency_buckets.back(); }),
                 Total([](const RequestCounts& c) -> const Counter& { return c.latency_count; }));
    // For example, bucket totals of 10 plus 1 in the overflow slot give 11. If latency_count, read
    // last, is already 12, then +Inf and _count both show 12, keeping the two equal.
    Sample(&out, "corvane_lookup_duration_seconds_bucket", "le=\"+Inf\"", count);
    // Nanoseconds become seconds here: 2,500,000 ns renders as 0.0025.
    Sample(&out, "corvane_lookup_duration_seconds_sum", "", 
           double(Total([](const RequestCounts& c) -> const Counter& { return c.latency_sum_ns; })) / 1e9);
    Sample(&out, "corvane_lookup_duration_seconds_count", "", count);

    Single(&out, "corvane_keys_issued_total", "counter", "Access keys issued.", keys_issued_.load(kRelaxed));

    Family(&out, "corvane_refusals_total", "counter",
           "Requests refused, by reason (no_key, bad_key, revoked_key, rate, quota, issue_rate, unknown_key_rate, limits).");
    // Every refusal reason is written, even at zero, unlike the request samples above.
    for (std::size_t i = 0; i < kRefusalReasons.size(); ++i) {
        Sample(&out, "corvane_refusals_total", "reason=\"" + std::string(kRefusalReasons[i]) + "\"",
               refusals_[i].load(kRelaxed));
    }

    Single(&out, "corvane_key_store_errors_total", "counter", "Key store operations that failed while serving.",
           key_store_errors_.load(kRelaxed));

    // Each callback is called on the rendering thread at every Render, so it must be safe to call
    // while the server serves.
    if (key_store_refusals_) {
        const KeyStoreRefusals refusals = key_store_refusals_();
        Family(&out, "corvane_key_store_refusals_total", "counter",
               "Requests answered 503 without the key store's word: too many waiting for it (queue_full), or no "
               "answer within --keys-db-timeout-ms (timeout).");
        Sample(&out, "corvane_key_store_refusals_total", "reason=\"queue_full\"", refusals.queue_full);
        Sample(&out, "corvane_key_store_refusals_total", "reason=\"timeout\"", refusals.timed_out);
    }

    if (keys_held_) {
        Single(&out, "corvane_keys_held", "gauge", "Access keys held in memory now (at most --max-held-keys).",
               keys_held_());
    }

    if (key_changes_) {
        Family(&out, "corvane_key_changes_applied_total", "counter",
               "Operators' key changes (corvane-keys) taken in by this instance, by action.");
        // One sample per pair the callback returns, in the order it returns them.
        for (const auto& [action, count] : key_changes_()) {
            Sample(&out, "corvane_key_changes_applied_total", "action=\"" + std::string(action) + "\"", count);
        }
    }

    Single(&out, "corvane_access_log_dropped_total", "counter",
           "Access log lines dropped because the log's reader or disk did not keep up.",
           access_log_dropped_ ? access_log_dropped_() : 0);

    Single(&out, "corvane_connections_total", "counter", "Connections accepted.", 
           Total([](const RequestCounts& c) -> const Counter& { return c.connections; }));
    // Summed as a signed value because one set's figure can be below zero: set 0 at 3 and set 1 at
    // -1 give 2.
    std::int64_t open = 0;
    for (const RequestCounts& counts : *counts_) open += counts.open_connections.load(kRelaxed);
    Single(&out, "corvane_open_connections", "gauge", "Connections open now.", open);

    Single(&out, "corvane_data_build_timestamp_seconds", "gauge", "When the location data in use was built.",
           data_built_.load(kRelaxed));
    Single(&out, "corvane_data_loaded_timestamp_seconds", "gauge", "When the location data in use was loaded.",
           data_loaded_at_.load(kRelaxed));
    Single(&out, "corvane_data_load_duration_seconds", "gauge", "How long loading the location data in use took.",
           data_load_seconds_.load(kRelaxed));

    Family(&out, "corvane_data_reloads_total", "counter", "Data reloads on SIGHUP, by outcome.");
    Sample(&out, "corvane_data_reloads_total", "outcome=\"ok\"", reloads_ok_.load(kRelaxed));
    Sample(&out, "corvane_data_reloads_total", "outcome=\"failed\"", reloads_failed_.load(kRelaxed));

    Single(&out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.",
           started_at_);
    return out;
}

}  // namespace corvane::server::ops
