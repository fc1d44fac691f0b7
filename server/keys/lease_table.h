// Per-key state held in memory: the lease of today's quota this instance
// holds, the lookups used and not yet settled, and a token bucket against
// bursts. Lookups are counted here only, so a lookup never waits on the store;
// the key service fills leases and settles from its workers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "keys/key_hash.h"
#include "keys/key_service.h"
#include "keys/key_store.h"

namespace corvane::keys {

using TimePoint = std::chrono::system_clock::time_point;  // the UTC day
using SteadyTime = std::chrono::steady_clock::time_point; // rates and ages

struct UsageLimits {
    std::uint32_t daily_quota;
    double burst;
    double refill_per_second;
    bool shared_store;  // quota comes in small blocks, shared with other instances
    std::size_t max_keys;  // keys held at once (at least kShards)
};

// How big leases get on a shared store. A block doubles while leases run out
// within a second and halves when one lasts long; it is never more than a
// quarter of the quota seen left, so the day's last lookups are spread thin.
inline constexpr std::uint32_t kMinBlock = 1;
inline constexpr std::uint32_t kFirstBlock = 8;
inline constexpr std::uint32_t kMaxBlock = 1000;
inline constexpr std::uint32_t kShareDivisor = 4;
// A lease untouched this long goes back to the store, so another instance can use it.
inline constexpr std::chrono::seconds kIdleLease{2};
// A key untouched this long, with its bucket full again, leaves memory (what
// it holds is settled on the way out); its next use looks it up again.
inline constexpr std::chrono::minutes kIdleKey{5};

class LeaseTable {
public:
    // Keys are spread over this many locks; the size cap is kept per shard.
    static constexpr std::size_t kShards = 64;

    explicit LeaseTable(const UsageLimits& limits) : limits_(limits) {}

    // Counts up to `wanted` lookups from memory. std::nullopt when only the
    // store can answer (a key not held here, or a lease too small), unless
    // `final`: then memory is all there is. `*refill` is set when the caller
    // should fetch the key's next lease in the background (never while the
    // store is down: the next request that needs it asks).
    std::optional<KeyUse> Use(const KeyHash& hash, std::uint32_t wanted, TimePoint now, SteadyTime steady,
                              bool final, bool store_down, bool* refill);

    bool Holds(const KeyHash& hash);
    // A key the store knows, held from now on with no lease (when held
    // already, its terms are brought up to date). When the table is full,
    // its longest idle keys make room (see TakePending).
    void AddKey(const KeyHash& hash, const KeyTerms& terms, TimePoint now, SteadyTime steady);
    // An operator's change of a key held here, when its terms are newer than
    // those held: what the key leased under the old terms goes back to the
    // store, which grants again under the new ones. False when not applied.
    // What goes back is left to the key's own worker (TakePending) before its
    // next lease; TakeSettlements takes it only after kOwnWorkerReturnWait.
    bool ApplyTerms(const KeyHash& hash, const KeyTerms& terms, SteadyTime steady);
    // Keys held now.
    std::size_t Size();
    // A key the store no longer has.
    void Forget(const KeyHash& hash);

    // How much to lease for the key so that `wanted` lookups can be counted,
    // and the day to ask for (today, or the key's later day when the clock
    // was set back); 0 when nothing is needed or the day's quota is known to be gone.
    std::uint32_t LeaseWanted(const KeyHash& hash, std::uint32_t wanted, TimePoint now, SteadyTime steady,
                              std::int64_t* day);
    // The lease is of lease.day, which may be later than the day asked for;
    // a lease granted under terms older than those held goes straight back.
    void AddLease(const KeyHash& hash, const Lease& lease, SteadyTime steady);
    // Lookups counted for `day` and never answered: back to the lease, or to
    // the store when they were settled already or the day is gone.
    void GiveBack(const KeyHash& hash, std::int64_t day, std::uint32_t lookups);
    // The background fetch that Use asked for is over.
    void EndRefill(const KeyHash& hash);

    // Lookups used since the last settlement, leases of days gone by, on a
    // shared store leases idle for kIdleLease (unless `keep_idle_leases`:
    // while the store is away, a held key keeps serving from what it holds),
    // and all a key holds when it leaves memory (idle for kIdleKey); all
    // leases when `everything`.
    std::vector<Settlement> TakeSettlements(TimePoint now, SteadyTime steady, bool everything,
                                            bool keep_idle_leases = false);
    // Hands back settlements that could not be written, for the next try.
    // With `to_leases` (the store surely applied none of them), a lease
    // handed back goes back to its key when the key still holds that day.
    void ReturnUnsettled(const std::vector<Settlement>& rows, bool to_leases = false);

    // The store failed the key's last call: its requests are answered from
    // memory alone until `until`, so one key the store is stuck on (a row
    // another session holds locked) does not take its worker's time from the others.
    void HoldOffStore(const KeyHash& hash, SteadyTime until);
    bool StoreHeldOff(const KeyHash& hash, SteadyTime steady);
    // The key's settlements not yet written (it left memory, or gave lookups
    // back, since the last settlement): the store must have them before it
    // is asked for the key's next lease, or its quota would look spent.
    std::vector<Settlement> TakePending(const KeyHash& hash);

private:
    struct KeyState {
        std::int64_t day = 0;
        std::uint32_t lease_left = 0;    // leased by this instance for `day`, unused
        std::uint32_t leased_total = 0;  // all instances' leases for `day`, as last seen
        std::uint32_t unsettled = 0;     // used on `day`, not yet settled
        std::uint32_t block = kFirstBlock;
        bool exhausted = false;          // the store had no more for `day`
        bool refilling = false;
        SteadyTime exhausted_at{};
        SteadyTime leased_at{};
        SteadyTime used_at{};
        SteadyTime touched_at{};         // last asked about, used or refused
        SteadyTime store_held_off_until{};
        double tokens = 0;
        SteadyTime refilled_at{};
        std::uint32_t quota = 0;         // the key's daily quota (its own, or the service's)
        bool revoked = false;
        std::int64_t revision = 0;       // of the terms held (see KeyTerms)
    };
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<KeyHash, KeyState, KeyHashHasher> keys;
        std::vector<Settlement> pending;  // settlements of days gone by, and failed ones
        // Leases handed back for new terms, and since when: written on the
        // key's own worker, ahead of its next lease there, so that the store
        // has them back before it grants under the new terms. Sent by another
        // worker, they could arrive after that lease, which would then find
        // the old lease still counted and the day's quota spent.
        std::vector<std::pair<Settlement, SteadyTime>> term_returns;
    };

    Shard& ShardOf(const KeyHash& hash) { return shards_[KeyHashHasher{}(hash) % kShards]; }
    // Moves the state to `day` when that is later, or when the day held is
    // further ahead than kDaysAheadHonoured; keeps what the old day owes.
    static void RollTo(Shard& shard, const KeyHash& hash, KeyState& state, std::int64_t day);
    bool KnownExhausted(const KeyState& state, SteadyTime steady) const;
    // Idle long enough, bucket full again, nothing under way: it may go.
    bool Forgettable(const KeyState& state, SteadyTime steady) const;
    // What a key's state still owes the store (the key leaves memory, or its
    // day is left behind), kept for the next settlement.
    static void SettleAway(Shard& shard, const KeyHash& hash, const KeyState& state);
    // Takes the terms when they are newer than the state's (see ApplyTerms).
    // Leases of `day` the key has handed back and the store does not have yet.
    static bool OwesReturns(const Shard& shard, const KeyHash& hash, std::int64_t day);
    bool TakeTerms(Shard& shard, const KeyHash& hash, KeyState& state, const KeyTerms& terms, SteadyTime steady) const;
    // Makes room in a full shard: its longest idle eighth goes.
    void EvictIdlest(Shard& shard);

    const UsageLimits limits_;
    std::array<Shard, kShards> shards_;
};

}  // namespace corvane::keys
