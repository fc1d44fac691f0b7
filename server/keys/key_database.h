// The key store on disk: key hashes with their issuance and what operators
// set for them, usage per key and UTC day, and the audit of operators'
// changes. Not thread-safe: its owner serialises calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_hash.h"
#include "keys/key_store.h"
#include "keys/owner_lock.h"
#include "keys/sqlite_handle.h"

namespace corvane::keys {

class KeyDatabase {
public:
    // Opens or creates the file (and its folder) in WAL mode with synchronous FULL;
    // fails while another process has it open.
    static std::unique_ptr<KeyDatabase> Open(const std::string& path, std::string* error);
    // Another connection to the same file, owned by this process as the first is.
    std::unique_ptr<KeyDatabase> Reopen(std::string* error) const;

    // Whether the key is there, and its terms when it is.
    bool ReadKey(const KeyHash& hash, bool* found, KeyTerms* terms, std::string* error);
    // The change log (the audit table): its latest entry, and up to `batch` after `after`.
    bool LatestChange(std::int64_t* id, std::string* error);
    bool ReadChanges(std::int64_t after, std::uint32_t batch, std::vector<KeyChange>* changes, std::string* error);
    // The key's latest stored day from `day` to kDaysAheadHonoured after it,
    // and its count; `day` and 0 when none.
    bool ReadLatestUsage(const KeyHash& hash, std::int64_t day, std::int64_t* latest, std::uint32_t* count,
                         std::string* error);
    // The request's client, network and global windows.
    bool CountIssues(const IssueRequest& request, IssueCounts* counts, std::string* error);
    // Committed and synced when it returns true.
    bool InsertKey(const KeyHash& hash, const IssueRequest& request, std::string* error);
    // Adds the rows' counts to the stored ones, all rows in one transaction.
    bool AddUsage(const std::vector<UsageRow>& rows, std::string* error);

    // A row a pruning pass looks at: a key (position: its time of issue) or a
    // usage row (position: its day), and whether it is to go.
    struct PruneCandidate {
        KeyHash hash;
        std::int64_t position;
        bool prune;
    };
    // The next `batch` keys issued before `issued_before_ms` after the cursor,
    // in order; those with no usage since `used_since_day` and no operator's
    // change since `issued_before_ms` are to go.
    bool ListOldKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, const PruneCursor& cursor,
                     std::uint32_t batch, std::vector<PruneCandidate>* keys, std::string* error);
    // The next `batch` usage rows of days before `before_day` after the cursor,
    // in order; those with a later day of their key, or no key, are to go.
    bool ListOldUsage(std::int64_t before_day, const PruneCursor& cursor, std::uint32_t batch,
                      std::vector<PruneCandidate>* rows, std::string* error);
    // Keys with all their usage, in one transaction.
    bool DeleteKeys(const std::vector<KeyHash>& hashes, std::string* error);
    // Usage rows (hash and day), in one transaction.
    bool DeleteUsage(const std::vector<PruneCandidate>& rows, std::string* error);

private:
    KeyDatabase(std::string path, std::shared_ptr<OwnerLock> owner, SqliteHandle db)
        : path_(std::move(path)), owner_(std::move(owner)), db_(std::move(db)) {}
    static std::unique_ptr<KeyDatabase> Connect(const std::string& path, std::shared_ptr<OwnerLock> owner,
                                                std::string* error);
    bool PrepareStatements(std::string* error);
    bool Execute(const char* sql, std::string* error);
    // Runs `work` in one transaction: committed when it returns true, else rolled back.
    bool InTransaction(const std::function<bool()>& work, std::string* error);
    bool ListRows(sqlite3_stmt* statement, std::vector<PruneCandidate>* rows, std::string* error);

    std::string path_;
    std::shared_ptr<OwnerLock> owner_;  // released after the last connection closes
    SqliteHandle db_;
    Statement find_key_;
    Statement latest_change_;
    Statement read_changes_;
    Statement select_usage_;
    Statement count_issues_;
    Statement insert_key_;
    Statement upsert_usage_;
    Statement old_keys_;
    Statement old_usage_;
    Statement delete_key_;
    Statement delete_usage_of_key_;
    Statement delete_usage_;
};

}  // namespace corvane::keys
