// The embedded key store: one SQLite file owned by one process. Being the only
// owner, it keeps the day's leases in its own memory (a lease costs no disk
// write) and stores only the lookups used, once per flush.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "keys/key_database.h"
#include "keys/key_store.h"

namespace corvane::keys {

class SqliteKeyStore final : public KeyStore {
public:
    // Opens or creates the file; see KeyDatabase::Open.
    static std::unique_ptr<KeyStore> Open(const std::string& path, std::string* error);

    bool Shared() const override { return false; }
    // Leases must all come from one connection (its memory counts them): the
    // key service gives the others issuance only.
    std::unique_ptr<KeyStore> OpenAnother(std::string* error) override;
    bool Probe(std::string* error) override;
    StoreAnswer FindKey(const KeyHash& hash, KeyTerms* terms, std::string* error) override;
    StoreAnswer InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                          std::string* error) override;
    StoreAnswer LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted, std::uint32_t quota,
                           Lease* lease, std::string* error) override;
    SettleOutcome Settle(const SettlementBatch& batch, std::vector<std::size_t>* deferred,
                         std::string* error) override;
    bool PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                   PruneCursor* cursor, std::uint64_t* deleted, std::string* error) override;
    bool PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor, std::uint64_t* deleted,
                    std::string* error) override;
    bool LatestChange(std::int64_t* id, std::string* error) override;
    bool ReadChanges(std::int64_t after, std::vector<KeyChange>* changes, std::string* error) override;
    // Nothing tells a SQLite connection of another process's commit: the
    // caller reads the log again after the wait.
    void WaitForChanges(std::chrono::milliseconds timeout, int wake_fd) override;

private:
    explicit SqliteKeyStore(std::unique_ptr<KeyDatabase> database) : database_(std::move(database)) {}

    // A key's latest day, while leases of it are out.
    struct DayLease {
        std::int64_t day = 0;
        std::uint32_t leased = 0;       // the stored count when first asked, plus leases since
        std::uint32_t outstanding = 0;  // leased since, neither settled as used nor handed back
    };

    std::unique_ptr<KeyDatabase> database_;
    // Only keys with leases out: once all is settled, the stored count says
    // the same, so the entry goes (memory follows the key service's table).
    std::unordered_map<KeyHash, DayLease, KeyHashHasher> leased_;
};

}  // namespace corvane::keys
