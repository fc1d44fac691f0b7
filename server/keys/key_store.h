// Where keys and their daily quota live: the interface of a key store. One
// store object is one connection, used by one thread at a time; the key
// service gives each of its workers its own.
//
// Quota leaves a store in leases: an instance takes a block of a key's daily
// quota with one atomic step, counts lookups against it in memory, and settles
// later (lookups used, unused lease handed back). However many instances share
// the store, the leases of a key and day never add up to more than the quota.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_hash.h"

namespace corvane::keys {

struct UsageRow {
    KeyHash hash;
    std::int64_t day;     // days since 1970-01-01, UTC
    std::uint32_t count;  // lookups counted that day
};

struct Lease {
    std::uint32_t granted = 0;       // lookups now held by the caller
    std::uint32_t leased_total = 0;  // all leases of the key and day, this one included
};

// What an instance settles for a key and day: lookups it used since the last
// settlement, and lease it hands back unused.
struct Settlement {
    KeyHash hash;
    std::int64_t day;
    std::uint32_t used = 0;
    std::uint32_t returned = 0;
};

struct IssueRequest {
    std::string_view client;      // see IssuanceClient
    std::int64_t issued_at_ms;    // now
    std::int64_t window_start_ms; // issuances since then count against the limit
    std::uint32_t limit;          // issuances allowed in the window
};

struct IssueWindow {
    std::uint32_t count = 0;               // keys issued to the client since the window start
    std::int64_t oldest_issued_at_ms = 0;  // the earliest of them, when count > 0
};

enum class StoreAnswer { kYes, kNo, kFailed };

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // Whether other processes may share the store. A private store can lease a
    // key's whole day at once; a shared one leases small blocks.
    virtual bool Shared() const = 0;

    // A cheap round trip (for health checks); after a lost connection it also
    // reconnects, within the store's back-off.
    virtual bool Probe(std::string* error) = 0;

    // kYes when the key exists.
    virtual StoreAnswer FindKey(const KeyHash& hash, std::string* error) = 0;

    // Stores the key when the client is within its limit, atomically with the
    // count (so it holds across instances). kYes: stored and durable; kNo:
    // refused, *window tells why; kFailed: *error.
    virtual StoreAnswer InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                                  std::string* error) = 0;

    // Leases up to `wanted` of the key's `quota` for `day`, in one atomic step.
    // kNo when the key no longer exists.
    virtual StoreAnswer LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted,
                                   std::uint32_t quota, Lease* lease, std::string* error) = 0;

    // Records used lookups and hands unused lease back, all rows or none.
    virtual bool Settle(const std::vector<Settlement>& rows, std::string* error) = 0;
};

// True for a PostgreSQL connection URI (postgresql:// or postgres://).
bool IsPostgresLocation(std::string_view location);

}  // namespace corvane::keys
