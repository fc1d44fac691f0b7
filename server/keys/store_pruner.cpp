/*
 * Runs pruning passes. The constructor starts a thread whose Serve loop runs one pass, then waits
 * up to an hour or until the destructor sets stopping_. Each pass turns the retention days into
 * cutoffs, then walks keys and then usage rows in batches of kRowsPerStep. Each batch is a
 * separate job on lane 0 of the store workers, and the cursor carries progress from one job to the
 * next. pass_mutex_ keeps a direct RunPass from overlapping the thread's pass.
 */
#include "keys/store_pruner.h"

#include <cstdio>
#include <string>

namespace corvane::keys {
namespace {

constexpr std::chrono::hours kPassEvery{1};
// Rows looked at per step: a step is a few milliseconds of the store's time.
constexpr std::uint32_t kRowsPerStep = 500;
constexpr std::chrono::hours kDay{24};

}  // namespace

StorePruner::StorePruner(StoreWorkers& workers, const KeyServiceOptions& options)
    : workers_(workers),
      unused_key_days_(options.unused_key_days),
      usage_days_(options.usage_days),
      now_(options.now) {
    // The first pass starts at once, on this thread.
    thread_ = std::thread([this] { Serve(); });
}

StorePruner::~StorePruner() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_ so that both the wait in Serve and the stopping check between steps see
        // it; a step already running on the store finishes before join returns.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StorePruner::Serve() {
    std::unique_lock lock(mutex_);
    // A pass runs before the first wait. wait_for returns true only once stopping_ is set, which
    // ends the loop; a timeout with stopping_ false runs the next pass.
    do {
        lock.unlock();
        RunPass();
        lock.lock();
    } while (!wake_.wait_for(lock, kPassEvery, [this] { return stopping_; }));
}

PruneCounts StorePruner::RunPass() {
    std::lock_guard pass(pass_mutex_);
    const auto now = now_();
    // With unused_key_days_ 90 and now on day 20000 UTC, key_cutoff falls on day 19910, which
    // gives used_since_day. usage_days_ 30 gives usage_before_day 19970.
    const auto key_cutoff = now - kDay * unused_key_days_;
    const std::int64_t issued_before_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(key_cutoff.time_since_epoch()).count();
    const std::int64_t used_since_day = UtcDay(key_cutoff);
    const std::int64_t usage_before_day = UtcDay(now) - usage_days_;

    PruneCounts counts;
    std::string error;
    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    // Keys first: their usage goes with them, which leaves fewer rows to look at after.
    for (PruneCursor cursor; !cursor.done && counts.ok && !stopping();) {
        counts.ok = workers_.Run([&](KeyStore& store) {
            return store.PruneKeys(issued_before_ms, used_since_day, kRowsPerStep, &cursor, &counts.keys, &error);
        });
    }
    for (PruneCursor cursor; !cursor.done && counts.ok && !stopping();) {
        counts.ok = workers_.Run([&](KeyStore& store) {
            return store.PruneUsage(usage_before_day, kRowsPerStep, &cursor, &counts.usage_rows, &error);
        });
    }
    // A pass that found nothing to do is no news.
    if (counts.keys > 0 || counts.usage_rows > 0 || !counts.ok) {
        std::fprintf(stderr, "key store: pruned %llu keys unused for %u days and %llu usage rows older than %u days%s%s\n",
                     static_cast<unsigned long long>(counts.keys), unused_key_days_,
                     static_cast<unsigned long long>(counts.usage_rows), usage_days_,
                     counts.ok ? "" : "; stopped, to try again within the hour: ", counts.ok ? "" : error.c_str());
    }
    return counts;
}

}  // namespace corvane::keys
