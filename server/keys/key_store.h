// Where keys and their daily quota live: the interface of a key store. One
// store object is one connection, used by one thread at a time; the key
// service gives each of its workers its own.
//
// Quota leaves a store in leases: an instance takes a block of a key's daily
// quota with one atomic step, counts lookups against it in memory, and settles
// later (lookups used, unused lease handed back). However many instances share
// the store, the leases of a key and day never add up to more than the quota.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/issue_scope.h"
#include "keys/key_hash.h"

namespace corvane::keys {

// The day a store keeps counts by: days since 1970-01-01, UTC.
std::int64_t UtcDay(std::chrono::system_clock::time_point time);

struct UsageRow {
    KeyHash hash;
    std::int64_t day;     // see UtcDay
    std::int64_t count;   // lookups to add to that day's count (negative: taken back)
};

// What an operator set for a key (corvane-keys): whether it is revoked and
// its own daily quota. Each change is numbered (its audit entry), and a key
// keeps the number of its latest: terms of a lower revision are out of date.
struct KeyTerms {
    bool revoked = false;
    std::optional<std::uint32_t> quota;  // none: the service's daily quota
    std::int64_t revision = 0;           // 0: never changed

    std::uint32_t QuotaOr(std::uint32_t daily_quota) const { return quota.value_or(daily_quota); }
};

struct Lease {
    std::int64_t day = 0;            // the day charged (see LeaseQuota)
    std::uint32_t granted = 0;       // lookups now held by the caller
    std::uint32_t leased_total = 0;  // all leases of the key and day, this one included
    KeyTerms terms;                  // the key's, as the lease was granted under them
};

// An entry of the change log that operators' changes write: the key and its
// terms as they are now (a later change of the same key may be read first).
struct KeyChange {
    std::int64_t id = 0;  // the entry's number, in the order of the changes
    KeyHash hash{};
    std::string action;   // see kKeyActions
    bool exists = false;  // false: the key is gone since
    KeyTerms terms;
};

// The changes an operator makes, as the change log names them.
inline constexpr std::string_view kIssueAction = "issue";
inline constexpr std::string_view kRevokeAction = "revoke";
inline constexpr std::string_view kRestoreAction = "restore";
inline constexpr std::string_view kSetQuotaAction = "set-quota";
inline constexpr std::string_view kKeyActions[] = {kIssueAction, kRevokeAction, kRestoreAction, kSetQuotaAction};

// How often an instance reads the change log when nothing told it to: the
// only way on SQLite, and on PostgreSQL the safety net behind notifications.
inline constexpr std::chrono::milliseconds kChangeRecheck{500};
// Changes read from the log at once, at most.
inline constexpr std::uint32_t kChangeBatch = 500;

// What an instance settles for a key and day: lookups it used since the last
// settlement, lease it hands back unused, and lookups an earlier settlement
// counted as used that were never answered (taken off the used count).
struct Settlement {
    KeyHash hash;
    std::int64_t day;
    std::uint32_t used = 0;
    std::uint32_t returned = 0;
    std::uint32_t refunded = 0;
};

// The service that sends settlements: random per start, so that its batch
// numbers name a batch across every instance sharing the store.
using InstanceId = std::array<std::uint8_t, 16>;

// Settlements sent together, applied together at most once: a batch whose
// answer was lost is sent again as it is, and the store knows it by its name.
struct SettlementBatch {
    InstanceId instance{};
    std::int64_t sequence = 0;     // the instance's count of batches
    std::vector<Settlement> rows;  // at most one per key and day
};

enum class SettleOutcome {
    kSettled,     // applied, now or by an earlier send of the same batch
    kNotSettled,  // this send applied nothing (an error answered it)
    kInDoubt,     // the answer was lost: the batch may or may not be applied
};

// An issuance and the limits it must fit in: at most so many keys since the
// window start to the client, to its network, and to anyone at all.
struct IssueRequest {
    std::string_view client;       // see IssuanceClient
    std::string_view network;      // see IssuanceNetwork
    std::int64_t issued_at_ms;     // now
    std::int64_t window_start_ms;  // issuances since then count against the limits
    // Issuances stamped after this do not count: they were stamped by a
    // clock that was ahead and has been put right since.
    std::int64_t window_end_ms;
    std::uint32_t client_limit;
    std::uint32_t network_limit;
    std::uint32_t global_limit;
};

struct IssueWindow {
    std::uint32_t count = 0;               // keys issued in the scope since the window start
    std::int64_t oldest_issued_at_ms = 0;  // the earliest of them, when count > 0
    IssueScope scope = IssueScope::kClient;
};

// What a store counted for an issuance, one window per limit.
struct IssueCounts {
    IssueWindow client;
    IssueWindow network;
    IssueWindow global;

    // The windows in the order the stores' statements count them.
    std::array<IssueWindow*, 3> InOrder() { return {&client, &network, &global}; }
};

// True when the counts leave room for one more key. When not, *refusal is the
// full window that frees a place last (the issuance waits for all of them).
bool HasRoom(const IssueRequest& request, const IssueCounts& counts, IssueWindow* refusal);

// Where a pruning pass has got to. A pass walks the rows in order in small
// steps, one short transaction each, so the store is never held for long
// and rows kept once are not looked at again in the same pass.
struct PruneCursor {
    std::int64_t after = INT64_MIN;  // the last row looked at: its time of issue (keys) or day (usage)
    KeyHash after_hash{};            // and its hash
    bool done = false;               // no rows left
};

// kBusy: the store answers, and could not do this one in time (a row or
// lock another session holds): a fault of the call, not of the store.
enum class StoreAnswer { kYes, kNo, kBusy, kFailed };

// How far ahead of the day asked for a key's stored day is still charged. A
// clock set back over midnight is a day behind; a stored day further ahead
// comes from a clock that was wrong by more than that, and honouring it would
// hold the key to that one day's quota until the clock got there (years,
// after a typo in a date). The stores' lease statements say "+ 1" for it.
inline constexpr std::int64_t kDaysAheadHonoured = 1;

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // Whether other processes may share the store. A private store can lease a
    // key's whole day at once; a shared one leases small blocks.
    virtual bool Shared() const = 0;

    // Another connection to the same store, for another worker thread.
    virtual std::unique_ptr<KeyStore> OpenAnother(std::string* error) = 0;

    // A cheap round trip (for health checks); after a lost connection it also
    // reconnects, within the store's back-off.
    virtual bool Probe(std::string* error) = 0;

    // From now on every call of this store and of the connections opened
    // from it (OpenAnother) ends by `deadline`, answered or not: at shutdown.
    // A later call may move it. No-op for a store whose calls never wait on a network.
    virtual void FinishBy(std::chrono::steady_clock::time_point /*deadline*/) {}

    // kYes when the key exists, with its terms.
    virtual StoreAnswer FindKey(const KeyHash& hash, KeyTerms* terms, std::string* error) = 0;

    // Stores the key when the issuance is within all its limits, atomically
    // with the counts (so they hold across instances). kYes: stored and
    // durable; kNo: refused, *window is the full window it waits for (see
    // HasRoom); kFailed: *error.
    virtual StoreAnswer InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                                  std::string* error) = 0;

    // Leases up to `wanted` of the key's `quota` for `day`, in one atomic step.
    // The day charged (lease->day) is `day` or, when the store holds a later
    // day of the key up to kDaysAheadHonoured after it, that latest day: a
    // clock set back (or behind another instance's) never reopens a day gone
    // by, even across a restart. The key's own quota, when it has one, takes
    // the place of `quota`, and a revoked key is granted nothing; lease->terms
    // says which. kNo when the key no longer exists.
    virtual StoreAnswer LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted,
                                   std::uint32_t quota, Lease* lease, std::string* error) = 0;

    // Records used lookups and hands unused lease back, at most once per
    // batch however often it is sent. Rows another session holds locked are
    // left for later rather than waited for: *deferred receives their
    // positions in batch.rows (kSettled only), to be sent again in a new batch.
    virtual SettleOutcome Settle(const SettlementBatch& batch, std::vector<std::size_t>* deferred,
                                 std::string* error) = 0;

    // Among the next `batch` keys issued before `issued_before_ms`, deletes
    // those with no usage on or after `used_since_day`, with their usage.
    // Adds the keys deleted to *deleted.
    virtual bool PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                           PruneCursor* cursor, std::uint64_t* deleted, std::string* error) = 0;

    // Among the next `batch` usage rows of days before `before_day`, deletes
    // those that are not their key's latest day (the quota reads that one
    // back after a restart) and those of keys no longer there.
    virtual bool PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor,
                            std::uint64_t* deleted, std::string* error) = 0;

    // The number of the latest change in the log (0 when none).
    virtual bool LatestChange(std::int64_t* id, std::string* error) = 0;
    // Up to a batch of the changes numbered after `after`, in order.
    virtual bool ReadChanges(std::int64_t after, std::vector<KeyChange>* changes, std::string* error) = 0;
    // Waits up to `timeout` for news of a change, or until `wake_fd` is
    // readable. PostgreSQL listens on this connection (the first call, and
    // the first after a new connection, only starts listening and returns at
    // once, so that the caller reads what came before); SQLite only waits.
    virtual void WaitForChanges(std::chrono::milliseconds timeout, int wake_fd) = 0;
};

// True for a PostgreSQL connection URI (postgresql:// or postgres://).
bool IsPostgresLocation(std::string_view location);

}  // namespace corvane::keys
