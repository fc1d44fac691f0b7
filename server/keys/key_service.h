// server/keys/key_service.h — access keys and their quotas for the lookup service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/issue_scope.h"

namespace corvane::keys {

class KeyStore;

// Where the server and corvane-keys find the store when not told.
inline constexpr const char* kDefaultKeyStore = "var/keys.sqlite";

// The fewest keys the service may be told to hold in memory (max_held_keys).
inline constexpr std::size_t kMinHeldKeys = 64;
// How long a request may wait for a shared store: by default, and at most.
inline constexpr std::chrono::milliseconds kDefaultStoreTimeout{5000};
inline constexpr std::chrono::milliseconds kLongestStoreTimeout{10000};

struct KeyServiceOptions {
    // The store: an SQLite file (WAL; its folder is created), or a PostgreSQL
    // connection URI (postgresql://… or postgres://…) shared by any number of instances.
    std::string database_path;
    std::uint32_t daily_quota = 1000;          // lookups per key per UTC day
    double burst = 20;                         // token bucket size per key (per instance)
    double refill_per_second = 10;             // token bucket refill per key
    // Key issuance limits, per hour: per client address (IPv6: /64), per
    // network (IPv4 /24, IPv6 /48), and for everyone together (all instances
    // of a shared store). Why these defaults: README, "Access keys".
    std::uint32_t issues_per_client_per_hour = 10;
    std::uint32_t issues_per_network_per_hour = 50;
    std::uint32_t total_issues_per_hour = 2000;
    std::uint32_t unused_key_days = 90;  // a key neither issued nor used in this many days is deleted
    std::uint32_t usage_days = 30;       // days of usage rows kept (today's and each key's latest always are)
    std::chrono::milliseconds flush_interval{1000}; // usage settled once per interval
    // The longest a request waits for a shared store (then 503); every store
    // operation ends within it, and the PostgreSQL session's statement and
    // idle-transaction timeouts are set to it (lock waits: a tenth).
    std::chrono::milliseconds store_timeout{kDefaultStoreTimeout};
    // Keys held in memory at once (at least kMinHeldKeys); beyond it the longest idle
    // make room and are looked up in the store again when next used.
    std::size_t max_held_keys = 100'000;
    // The two clocks, replaceable in tests. The wall clock names the UTC day
    // and nothing else: it may be stepped either way at any time. Every rate
    // and age (token buckets, lease ages, how long an unknown key is
    // remembered) runs on the steady clock, which only moves forward.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
};

// kRevoked: the key exists and an operator revoked it (corvane-keys revoke).
// kTooManyUnknownKeys: the client has had too many keys looked up in the
// store lately (keys this instance did not hold), whatever this key is.
enum class KeyStatus {
    kOk,
    kMissing,
    kUnknown,
    kRevoked,
    kQuotaExhausted,
    kRateLimited,
    kTooManyUnknownKeys,
    kUnavailable
};

// The answer for a request of one or more lookups with one key.
struct KeyUse {
    KeyStatus status;                        // kOk when all were counted, else why the rest were not
    std::uint32_t counted = 0;               // lookups counted (the first ones asked for)
    std::uint32_t remaining_today = 0;       // after these, for counted > 0
    std::uint32_t retry_after_seconds = 0;   // for kRateLimited, kTooManyUnknownKeys and kQuotaExhausted
    std::int64_t day = 0;                    // the UTC day counted against (for GiveBack)
    std::uint32_t quota = 0;                 // the key's daily quota, when it was held (0: not known)
};

// Requests answered "unavailable" without the store's word, so far.
struct StoreRefusals {
    std::uint64_t queue_full = 0;  // too many waiting for the store already
    std::uint64_t timed_out = 0;   // the store did not answer by the request's deadline
};

enum class IssueStatus { kIssued, kRateLimited, kStoreFailed };

struct IssueResult {
    IssueStatus status;
    std::string key;                         // the new key, for kIssued (shown once, never stored)
    std::uint32_t retry_after_seconds = 0;   // for kRateLimited
    IssueScope limited_by = IssueScope::kClient;  // for kRateLimited: the limit that frees a place last
};

// What a pruning pass deleted.
struct PruneCounts {
    std::uint64_t keys = 0;        // with their usage
    std::uint64_t usage_rows = 0;  // past the retention
    bool ok = true;                // false when the store failed and the pass stopped early
};

class KeyService {
public:
    // Opens the store (creating its schema when missing); nullptr with *error
    // set when it cannot, naming the place and the reason on one line.
    static std::unique_ptr<KeyService> Open(const KeyServiceOptions& options, std::string* error);
    // The same on a store already open (options.database_path unused); the
    // service opens the other connections it needs from it.
    static std::unique_ptr<KeyService> Open(const KeyServiceOptions& options, std::unique_ptr<KeyStore> store,
                                            std::string* error);
    virtual ~KeyService() = default;  // settles what was used and hands leases back

    // Counts up to `wanted` lookups from memory, never waiting on the store:
    // safe on an event loop. std::nullopt when only the store can tell (a key
    // this instance has not seen yet, or its lease spent): then UseLater.
    // A malformed key (bad prefix, length, alphabet or checksum) is kUnknown
    // here and never reaches the store; an empty key is kMissing.
    virtual std::optional<KeyUse> TryUse(std::string_view key, std::uint32_t wanted = 1) = 0;

    // Asks the store on one of the service's workers and calls `done` with
    // the answer, on that worker or, when the answer needs no store, at once.
    // `client` is the caller's address: unknown keys it may have looked up are limited.
    virtual void UseLater(std::string_view key, std::uint32_t wanted, std::string_view client,
                          std::function<void(KeyUse)> done) = 0;

    // TryUse, or UseLater waited for: for callers off the event loops.
    KeyUse Use(std::string_view key, std::uint32_t wanted = 1);

    // Takes back `lookups` of those `use` counted for the key: they were never
    // answered (the lookup failed, or the reply did not reach the client), so
    // they count neither against the day's quota nor in the store. The token
    // bucket keeps them: it limits requests made. From memory, never waiting;
    // safe on any thread.
    virtual void GiveBack(std::string_view key, const KeyUse& use, std::uint32_t lookups) = 0;

    // Waits until the lookups and issuances handed to the store so far have
    // been answered (at shutdown, before what they answer into goes away);
    // those still waiting then are answered "unavailable". Bounded by the
    // store's timeout.
    virtual void FinishLookups() = 0;

    // At shutdown, from any thread: the store's work (lookups, issuance,
    // pruning) ends by `deadline` less the final settlement's share, and the
    // final settlement (at destruction) by `deadline`; what it could not
    // settle is logged with its count.
    virtual void StopBy(std::chrono::steady_clock::time_point deadline) = 0;

    // Issues a new key for a client address on the issuance worker and
    // calls `done` there once the key is durable in the store, or with
    // kStoreFailed when the store has not answered within its timeout (then
    // on another thread, and the key, if stored later, is never shown).
    virtual void IssueLater(std::string_view client_address, std::function<void(IssueResult)> done) = 0;
    // IssueLater waited for: never on an event loop.
    IssueResult Issue(std::string_view client_address);

    // Settles the lookups counted so far, after the store work already queued
    // (leases being fetched) has run; the service settles every flush interval
    // by itself. Waits.
    virtual void Flush() = 0;

    // Deletes unused keys and old usage now (the service does it at start and
    // hourly, in small steps); waits.
    virtual PruneCounts Prune() = 0;

    // Keys held in memory now: those used lately, never more than max_held_keys.
    virtual std::size_t KeysHeld() = 0;

    // Operators' changes (revoke, restore, set-quota, issue) taken in from the
    // store's change log since the start, per action. Each is in effect on
    // this instance within kChangeRecheck plus a round trip of its being committed.
    virtual std::vector<std::pair<std::string_view, std::uint64_t>> ChangesApplied() const = 0;

    // Whether the store answered the last time it was asked (it is asked
    // every couple of seconds, traffic or not) and no call to it has been
    // waiting long: free, from memory.
    virtual bool StoreReachable() const = 0;
    virtual StoreRefusals Refusals() const = 0;
    // A round trip to the store; waits (bounded by the store's own timeouts).
    virtual bool Probe(std::string* error) = 0;
};

// True when the key has the right prefix, length, alphabet and checksum.
bool IsWellFormedKey(std::string_view key);

}  // namespace corvane::keys
