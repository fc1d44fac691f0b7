/*
 * Keeps each held key's day, leased quota, unsettled use and token bucket in memory, split across
 * shards that each guard their keys and their queued settlements with one mutex. Use counts
 * lookups from memory, or answers std::nullopt when the store must be asked; a lease is then sized
 * by LeaseWanted, recorded by AddLease, and a refill Use started is ended by EndRefill. Used
 * lookups, hand-backs and refunds wait in each shard's pending and term_returns queues until
 * TakeSettlements or TakePending drains them, and ReturnUnsettled queues again what the store did
 * not take.
 */
#include "keys/lease_table.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane::keys {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// On a shared store another instance may hand quota back: a key found used up
// is asked about again after this long.
constexpr std::chrono::seconds kExhaustedRecheck{2};
// Leases that run out faster than this make the next block bigger; slower than
// kSlowLease, smaller.
constexpr std::chrono::seconds kFastLease{1};
constexpr std::chrono::seconds kSlowLease{10};
// A lease handed back for new terms is left this long to the key's own
// worker (see Shard::term_returns) before the periodic settlement takes it.
constexpr std::chrono::seconds kOwnWorkerReturnWait{1};

// Whole seconds from now to then, rounded up and held within 1..UINT32_MAX, so a time already past
// still gives 1; e.g. 2.1 s gives 3.
std::uint32_t SecondsUntil(TimePoint now, TimePoint then) {
    const double seconds = std::chrono::duration<double>(then - now).count();
    return static_cast<std::uint32_t>(std::clamp(std::ceil(seconds), 1.0, double{UINT32_MAX}));
}

}  // namespace

// Moves the key to `day` when it is later, or when the held day is more than kDaysAheadHonoured
// ahead of it; e.g. held day 100: asked 99 keeps 100, asked 98 resets to 98, asked 101 moves to
// 101.
void LeaseTable::RollTo(Shard& shard, const KeyHash& hash, KeyState& state, std::int64_t day) {
    // Only a later day renews the quota: a clock set back never does, unless
    // by more than the stores honour (the day held came from a wrong clock).
    if (day <= state.day && state.day - day <= kDaysAheadHonoured) return;
    // Queued while state.day is still the old day, so the old day's use and unused lease reach the
    // store under that day before the counters are cleared.
    SettleAway(shard, hash, state);
    state.day = day;
    state.lease_left = 0;
    state.leased_total = 0;
    state.unsettled = 0;
    state.exhausted = false;
}

// Takes terms only of a higher revision and returns whether it did. The unused lease was granted
// under the old terms, so it is queued on term_returns stamped with `steady` and leased_total
// drops by it, never below zero.
bool LeaseTable::TakeTerms(Shard& shard, const KeyHash& hash, KeyState& state, const KeyTerms& terms,
                           SteadyTime steady) const {
    if (terms.revision <= state.revision) return false;
    state.revision = terms.revision;
    state.revoked = terms.revoked;
    state.quota = terms.QuotaOr(limits_.daily_quota);
    if (state.lease_left > 0) {
        shard.term_returns.push_back({{hash, state.day, 0, state.lease_left}, steady});
        state.leased_total -= std::min(state.leased_total, state.lease_left);
        state.lease_left = 0;
    }
    state.exhausted = false;  // a larger quota, or a restored key, may lease again
    return true;
}

// True while the day is known spent: always on a private store, and on a shared one only within
// kExhaustedRecheck of finding it spent, after which the store is asked again.
bool LeaseTable::KnownExhausted(const KeyState& state, SteadyTime steady) const {
    if (!state.exhausted) return false;
    // A private store hands out no quota but ours: nothing can come back.
    return !limits_.shared_store || steady - state.exhausted_at < kExhaustedRecheck;
}

// A key may be dropped only with no refill running, after kIdleKey untouched, and once its bucket
// would be full by now; e.g. burst 20, 5 tokens, refill 10/s: full 1.5 s after the last refill.
bool LeaseTable::Forgettable(const KeyState& state, SteadyTime steady) const {
    if (state.refilling || steady - state.touched_at < kIdleKey) return false;
    // A key dropped with its bucket part spent would come back with it full.
    const double elapsed = std::chrono::duration<double>(steady - state.refilled_at).count();
    return state.tokens + elapsed * limits_.refill_per_second >= limits_.burst;
}

// One pending row for what the key owes the store, none when both counts are zero; callers erase
// or reset the state afterwards.
void LeaseTable::SettleAway(Shard& shard, const KeyHash& hash, const KeyState& state) {
    if (state.unsettled > 0 || state.lease_left > 0) {
        shard.pending.push_back({hash, state.day, state.unsettled, state.lease_left});
    }
}

// Drops the least recently touched keys of the shard that have no refill under way, after queuing
// what they owe; with every key refilling, none is dropped.
void LeaseTable::EvictIdlest(Shard& shard) {
    std::vector<std::pair<SteadyTime, KeyHash>> idle;
    idle.reserve(shard.keys.size());
    for (const auto& [hash, state] : shard.keys) {
        if (!state.refilling) idle.emplace_back(state.touched_at, hash);
    }
    // An eighth of the shard, at least one, no more than are idle: 100 keys give 12.
    const std::size_t count = std::min(idle.size(), std::max<std::size_t>(1, shard.keys.size() / 8));
    std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = shard.keys.find(idle[i].second);
        SettleAway(shard, found->first, found->second);
        shard.keys.erase(found);
    }
}

// Counts under the shard lock. Without `final` the answer is std::nullopt when the key is not
// held, or when its lease cannot cover `wanted` and the day is not known spent; with `final` a key
// not held is kUnknown and the rest is counted from what is held. *refill asks the caller to fetch
// a lease.
std::optional<KeyUse> LeaseTable::Use(const KeyHash& hash, std::uint32_t wanted, TimePoint now, SteadyTime steady,
                                      bool final, bool store_down, bool* refill) {
    *refill = false;
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    if (found == shard.keys.end()) {
        if (!final) return std::nullopt;
        return KeyUse{KeyStatus::kUnknown};
    }
    KeyState& state = found->second;
    // Rolled first, so a lease of a day gone by is never counted against today.
    RollTo(shard, hash, state, UtcDay(now));
    state.touched_at = steady;
    // A revoked key spends no tokens and no lease.
    if (state.revoked) return KeyUse{KeyStatus::kRevoked};

    const bool exhausted = KnownExhausted(state, steady);
    if (state.lease_left < wanted && !final && !exhausted) return std::nullopt;

    // The bucket refills on the steady clock: a wall clock stepped back
    // would stop refills until it caught up again.
    if (steady > state.refilled_at) {
        const double elapsed = std::chrono::duration<double>(steady - state.refilled_at).count();
        state.tokens = std::min(limits_.burst, state.tokens + elapsed * limits_.refill_per_second);
        state.refilled_at = steady;
    }
    // Only whole tokens count; the fraction stays in the bucket.
    const auto by_rate = static_cast<std::uint32_t>(std::min<double>(std::floor(state.tokens), UINT32_MAX));
    // The least of what was asked, leased and allowed by rate; e.g. wanted 5, lease 3, 10.7
    // tokens: 3 counted.
    const std::uint32_t counted = std::min({wanted, state.lease_left, by_rate});
    state.tokens -= counted;
    state.lease_left -= counted;
    state.unsettled += counted;
    if (counted > 0) state.used_at = steady;

    KeyUse use{KeyStatus::kOk};
    use.counted = counted;
    use.day = state.day;
    use.quota = state.quota;
    // Quota less what every instance has leased and this one has spent or passed on; e.g. quota
    // 1000, leased_total 300, lease_left 40: 740, and 0 when more than the quota was leased.
    use.remaining_today = state.quota - std::min(state.quota, state.leased_total - state.lease_left);
    if (counted < wanted) {
        // The bucket was the bound: e.g. wanted 5, 2.3 tokens, lease 10: 2 counted, 0.3 left, wait
        // 0.7/10 s, rounded up to 1 s.
        if (by_rate < wanted && by_rate <= state.lease_left) {
            use.status = KeyStatus::kRateLimited;
            const double wait = (1 - (state.tokens - std::floor(state.tokens))) / limits_.refill_per_second;
            use.retry_after_seconds = static_cast<std::uint32_t>(std::clamp(std::ceil(wait), 1.0, double{UINT32_MAX}));
        } else if (state.exhausted) {
            use.status = KeyStatus::kQuotaExhausted;
            use.retry_after_seconds = SecondsUntil(now, TimePoint(std::chrono::seconds((state.day + 1) * kSecondsPerDay)));
        } else {
            use.status = KeyStatus::kUnavailable;
        }
    }
    // A refill starts on a shared store once the lease drops below half a block, not while the
    // store is down or the day spent; setting refilling here keeps a second caller from starting
    // another until EndRefill.
    if (limits_.shared_store && !store_down && !state.refilling && !state.exhausted &&
        state.lease_left < state.block / 2) {
        state.refilling = true;
        *refill = true;
    }
    return use;
}

bool LeaseTable::Holds(const KeyHash& hash) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    return shard.keys.contains(hash);
}

// A new key starts on today with a full bucket and nothing leased; a key already held only takes
// the terms if newer. A full shard first evicts its idlest keys, the cap per shard being max_keys
// / kShards, at least 1.
void LeaseTable::AddKey(const KeyHash& hash, const KeyTerms& terms, TimePoint now, SteadyTime steady) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    auto found = shard.keys.find(hash);
    if (found == shard.keys.end()) {
        if (shard.keys.size() >= std::max<std::size_t>(1, limits_.max_keys / kShards)) EvictIdlest(shard);
        found = shard.keys.emplace(hash, KeyState{}).first;
        KeyState& state = found->second;
        state.day = UtcDay(now);
        state.tokens = limits_.burst;
        state.quota = terms.QuotaOr(limits_.daily_quota);
        state.revoked = terms.revoked;
        state.revision = terms.revision;
    } else {
        TakeTerms(shard, hash, found->second, terms, steady);
    }
    found->second.touched_at = steady;
}

// False for a key not held or for terms not newer than those held.
bool LeaseTable::ApplyTerms(const KeyHash& hash, const KeyTerms& terms, SteadyTime steady) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    return found != shard.keys.end() && TakeTerms(shard, hash, found->second, terms, steady);
}

// Shards are locked one after another, so the total can move while it is summed.
std::size_t LeaseTable::Size() {
    std::size_t size = 0;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        size += shard.keys.size();
    }
    return size;
}

void LeaseTable::Forget(const KeyHash& hash) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    if (found == shard.keys.end()) return;
    // What it used still counts; a lease of a key that is gone has nothing to go back to.
    if (found->second.unsettled > 0) shard.pending.push_back({hash, found->second.day, found->second.unsettled, 0});
    shard.keys.erase(found);
}

// The lease to ask for, with *day the day to ask it for; 0 asks nothing: key not held, day known
// spent, or the lease already covers a nonzero `wanted`. On a shared store the block doubles when
// the last lease came under kFastLease ago and halves past kSlowLease, within
// kMinBlock..kMaxBlock, and is capped at a kShareDivisor share of what is left unleased, never
// below `wanted`.
std::uint32_t LeaseTable::LeaseWanted(const KeyHash& hash, std::uint32_t wanted, TimePoint now, SteadyTime steady,
                                      std::int64_t* day) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    if (found == shard.keys.end()) return 0;
    KeyState& state = found->second;
    RollTo(shard, hash, state, UtcDay(now));
    *day = state.day;
    if (KnownExhausted(state, steady)) return 0;
    if (wanted > 0 && state.lease_left >= wanted) return 0;
    // A private store has no one to share with: the whole day at once.
    if (!limits_.shared_store) return state.quota;

    // A key never leased keeps its block as it is.
    if (state.leased_at != SteadyTime{}) {
        const auto age = steady - state.leased_at;
        if (age < kFastLease) {
            state.block = std::min(kMaxBlock, state.block * 2);
        } else if (age > kSlowLease) {
            state.block = std::max(kMinBlock, state.block / 2);
        }
    }
    const std::uint32_t left_seen = state.quota - std::min(state.quota, state.leased_total);
    // Nothing left unleased still gives a share of 1.
    const std::uint32_t share = std::max<std::uint32_t>(1, left_seen / kShareDivisor);
    return std::max(wanted, std::min(state.block, share));
}

// A lease goes straight back as a pending return when its key is not held, has moved to a later
// day, or holds newer terms than the lease was granted under.
void LeaseTable::AddLease(const KeyHash& hash, const Lease& lease, SteadyTime steady) {
    const std::int64_t day = lease.day;
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    if (found == shard.keys.end() || found->second.day > day || lease.terms.revision < found->second.revision) {
        // Nothing holds it any more, or an operator changed the key since: straight back.
        if (lease.granted > 0) shard.pending.push_back({hash, day, 0, lease.granted});
        return;
    }
    KeyState& state = found->second;
    // Newer terms from the store are taken first, handing back the old lease, and then the day
    // moves to the store's day when that is later.
    TakeTerms(shard, hash, state, lease.terms, steady);
    RollTo(shard, hash, state, day);
    state.lease_left += lease.granted;
    // The store's total is the latest word, other instances' returns included.
    state.leased_total = std::max(lease.leased_total, state.lease_left);
    state.leased_at = steady;
    // A key never used counts as used now, so the idle-lease return in TakeSettlements does not
    // hand the fresh lease back at once.
    if (state.used_at == SteadyTime{}) state.used_at = steady;
    // While this instance still owes the store leases of the day (a hand-back
    // it deferred behind another session's lock), the store's count is not
    // its last word: the key leases again once they are written.
    state.exhausted = state.leased_total >= state.quota && !OwesReturns(shard, hash, day);
    if (state.exhausted) state.exhausted_at = steady;
}

// Scans both queues for a hand-back of this key and day.
bool LeaseTable::OwesReturns(const Shard& shard, const KeyHash& hash, std::int64_t day) {
    const auto owed = [&](const Settlement& row) { return row.hash == hash && row.day == day && row.returned > 0; };
    return std::any_of(shard.pending.begin(), shard.pending.end(), owed) ||
           std::any_of(shard.term_returns.begin(), shard.term_returns.end(),
                       [&](const std::pair<Settlement, SteadyTime>& entry) { return owed(entry.first); });
}

// Lookups still unsettled rejoin the lease in memory; the rest were settled as used, so a row
// returns and refunds them. E.g. unsettled 2, lookups 5: 2 rejoin the lease, and a row with
// returned 3 and refunded 3 is queued while leased_total drops by 3. A key not held, or on another
// day, sends all of them in the row; tokens are never given back.
void LeaseTable::GiveBack(const KeyHash& hash, std::int64_t day, std::uint32_t lookups) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    std::uint32_t settled = lookups;
    if (found != shard.keys.end() && found->second.day == day) {
        KeyState& state = found->second;
        const std::uint32_t unsettled = std::min(lookups, state.unsettled);
        state.unsettled -= unsettled;
        state.lease_left += unsettled;
        settled -= unsettled;
        // The store gets the rest back, used no more and leased no more: the
        // key may lease them again, even when it had found the day used up.
        state.leased_total -= std::min(state.leased_total, settled);
        if (settled > 0) state.exhausted = false;
    }
    if (settled > 0) shard.pending.push_back({hash, day, 0, settled, settled});
}

// A key no longer held is ignored.
void LeaseTable::EndRefill(const KeyHash& hash) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    if (const auto found = shard.keys.find(hash); found != shard.keys.end()) found->second.refilling = false;
}

// Drains what every shard owes: each key's unsettled use, its unused lease with `everything` or,
// on a shared store, when unused for kIdleLease (unless keep_idle_leases), every pending row, and
// term returns older than kOwnWorkerReturnWait or all of them with `everything`. Forgettable keys
// are dropped on the way except with `everything`; counters are cleared as rows are taken.
std::vector<Settlement> LeaseTable::TakeSettlements(TimePoint now, SteadyTime steady, bool everything,
                                                    bool keep_idle_leases) {
    const std::int64_t today = UtcDay(now);
    const SteadyTime idle_before = steady - kIdleLease;
    std::vector<Settlement> rows;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (auto entry = shard.keys.begin(); entry != shard.keys.end();) {
            const KeyHash& hash = entry->first;
            KeyState& state = entry->second;
            // A day gone by is settled away under its own day before this key's row for today is
            // built.
            RollTo(shard, hash, state, today);
            if (!everything && Forgettable(state, steady)) {
                SettleAway(shard, hash, state);
                entry = shard.keys.erase(entry);
                continue;
            }
            ++entry;
            const bool idle = limits_.shared_store && !keep_idle_leases && state.used_at < idle_before;
            const std::uint32_t returned = everything || idle ? state.lease_left : 0;
            if (state.unsettled == 0 && returned == 0) continue;
            rows.push_back({hash, state.day, state.unsettled, returned});
            state.unsettled = 0;
            state.lease_left -= returned;
            state.leased_total -= std::min(state.leased_total, returned);
            if (returned > 0) state.exhausted = false;
        }
        rows.insert(rows.end(), shard.pending.begin(), shard.pending.end());
        shard.pending.clear();
        std::erase_if(shard.term_returns, [&](const std::pair<Settlement, SteadyTime>& entry) {
            if (!everything && steady - entry.second < kOwnWorkerReturnWait) return false;
            rows.push_back(entry.first);
            return true;
        });
    }
    return rows;
}

// One key's queued rows from both queues, term returns whatever their age.
std::vector<Settlement> LeaseTable::TakePending(const KeyHash& hash) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    std::vector<Settlement> rows;
    std::erase_if(shard.pending, [&](const Settlement& row) {
        if (row.hash != hash) return false;
        rows.push_back(row);
        return true;
    });
    std::erase_if(shard.term_returns, [&](const std::pair<Settlement, SteadyTime>& entry) {
        if (entry.first.hash != hash) return false;
        rows.push_back(entry.first);
        return true;
    });
    return rows;
}

// Each row is a copy, so its hand-back can be cleared once it rejoins a lease held on the same
// day; whatever remains in the row is queued pending again.
void LeaseTable::ReturnUnsettled(const std::vector<Settlement>& rows, bool to_leases) {
    for (Settlement row : rows) {
        Shard& shard = ShardOf(row.hash);
        std::lock_guard lock(shard.mutex);
        // A refund's lease is lookups the store counted as used: it stays a refund.
        if (to_leases && row.returned > 0 && row.refunded == 0) {
            if (const auto found = shard.keys.find(row.hash);
                found != shard.keys.end() && found->second.day == row.day) {
                found->second.lease_left += row.returned;
                found->second.leased_total += row.returned;
                row.returned = 0;
            }
        }
        if (row.used > 0 || row.returned > 0 || row.refunded > 0) shard.pending.push_back(row);
    }
}

// Records until when the key holds off the store; a key not held is ignored, and StoreHeldOff is
// false for it.
void LeaseTable::HoldOffStore(const KeyHash& hash, SteadyTime until) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    if (const auto found = shard.keys.find(hash); found != shard.keys.end()) {
        found->second.store_held_off_until = until;
    }
}

bool LeaseTable::StoreHeldOff(const KeyHash& hash, SteadyTime steady) {
    Shard& shard = ShardOf(hash);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.keys.find(hash);
    return found != shard.keys.end() && steady < found->second.store_held_off_until;
}

}  // namespace corvane::keys
