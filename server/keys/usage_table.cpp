/*
 * Keeps each key's day count and token bucket in memory, spread over 64 shards by hash, each shard
 * with its own mutex. Use renews the count when the UTC day advances and refuses when the quota or
 * the bucket is spent; otherwise it takes a token, counts the lookup and marks the key changed.
 * TakeChanged gathers each marked key's current count, plus the counts of days that ended before
 * being written, and clears both lists. ReturnUnwritten marks the rows again after a failed write,
 * so the next TakeChanged yields them.
 */
#include "keys/usage_table.h"

#include <algorithm>
#include <cmath>

namespace corvane::keys {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::uint32_t SecondsUntil(TimePoint now, TimePoint then) {
    const double seconds = std::chrono::duration<double>(then - now).count();
    // Rounds up to at least 1 second: 0.2 s ahead gives 1, and a time already past also gives 1.
    return static_cast<std::uint32_t>(std::clamp(std::ceil(seconds), 1.0, double{UINT32_MAX}));
}

}  // namespace

std::int64_t UtcDay(TimePoint time) {
    // floor rather than truncation, so a time before 1970 still falls on its own day (-1 for the
    // last day of 1969).
    return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

void UsageTable::AddKey(const KeyHash& hash, std::int64_t day) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    KeyState& state = shard.keys[hash];
    state.day = day;
    state.used = 0;
    state.tokens = limits_.burst;
    // With refilled_at at the epoch, the first Use adds a huge elapsed time, capped at burst.
    state.refilled_at = TimePoint{};
}

void UsageTable::RestoreUsage(const UsageRow& row) {
    Shard& shard = ShardOf(row.hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(row.hash);
    // Usage of a key removed from the store must not bring the key back.
    if (found == shard.keys.end()) return;
    found->second.day = row.day;
    found->second.used = row.count;
}

void UsageTable::MarkChanged(Shard& shard, const KeyHash& hash, KeyState& state) {
    // The flag keeps a key in shard.changed at most once, however many lookups it has between
    // flushes.
    if (state.changed) return;
    state.changed = true;
    shard.changed.push_back(hash);
}

KeyUse UsageTable::Use(const KeyHash& hash, TimePoint now) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    if (found == shard.keys.end()) return {KeyStatus::kUnknown};
    KeyState& state = found->second;

    // Only a later day renews the quota: a clock set back never does.
    if (const std::int64_t today = UtcDay(now); today > state.day) {
        // An unwritten count of the day that just ended is kept apart so a flush still stores it.
        // An unmarked key has no new count of that day to write.
        if (state.changed) shard.earlier_days.push_back({hash, state.day, state.used});
        state.day = today;
        state.used = 0;
    }
    if (state.used >= limits_.daily_quota) {
        // For day 19000, midnight is the start of day 19001; at 23:59:30 the reply says 30
        // seconds.
        const TimePoint midnight(std::chrono::seconds((state.day + 1) * kSecondsPerDay));
        return {KeyStatus::kQuotaExhausted, 0, SecondsUntil(now, midnight)};
    }

    // refilled_at only moves forward. A clock set back neither adds tokens nor moves it.
    if (now > state.refilled_at) {
        const double elapsed = std::chrono::duration<double>(now - state.refilled_at).count();
        state.tokens = std::min(limits_.burst, state.tokens + elapsed * limits_.refill_per_second);
        state.refilled_at = now;
    }
    if (state.tokens < 1) {
        // Time until one whole token: with 0.4 tokens and 0.5 per second, 1.2 s, rounded up to 2.
        const double wait = (1 - state.tokens) / limits_.refill_per_second;
        return {KeyStatus::kRateLimited, 0,
                static_cast<std::uint32_t>(std::clamp(std::ceil(wait), 1.0, double{UINT32_MAX}))};
    }
    state.tokens -= 1;
    ++state.used;
    MarkChanged(shard, hash, state);
    // Quota 1000 with used now 1000 answers 0 left, and the next call is refused.
    return {KeyStatus::kOk, limits_.daily_quota - state.used};
}

std::vector<UsageRow> UsageTable::TakeChanged() {
    std::vector<UsageRow> rows;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        rows.insert(rows.end(), shard.earlier_days.begin(), shard.earlier_days.end());
        shard.earlier_days.clear();
        for (const KeyHash& hash : shard.changed) {
            // at() finds the hash, since keys are only ever added to the map here.
            KeyState& state = shard.keys.at(hash);
            state.changed = false;
            rows.push_back({hash, state.day, state.used});
        }
        shard.changed.clear();
    }
    return rows;
}

void UsageTable::ReturnUnwritten(const std::vector<UsageRow>& rows) {
    for (const UsageRow& row : rows) {
        Shard& shard = ShardOf(row.hash);
        std::lock_guard lock(shard.mutex);
        KeyState& state = shard.keys.at(row.hash);
        // On the same day, the key's current count goes out at the next flush. For a day since
        // ended, the old row is kept as it is.
        if (state.day == row.day) {
            MarkChanged(shard, row.hash, state);  // its current count is at least row.count
        } else {
            shard.earlier_days.push_back(row);
        }
    }
}

}  // namespace corvane::keys
