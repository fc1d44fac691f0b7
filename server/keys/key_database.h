// The key store on disk: key hashes with their issuance, and usage per key and
// UTC day. Not thread-safe: its owner serialises calls.
#pragma once

#include <cstdint>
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

    bool HasKey(const KeyHash& hash, bool* found, std::string* error);
    // The stored count of a key and day; 0 when none.
    bool ReadUsage(const KeyHash& hash, std::int64_t day, std::uint32_t* count, std::string* error);
    bool CountIssues(std::string_view client, std::int64_t since_ms, IssueWindow* window,
                     std::string* error);
    // Committed and synced when it returns true.
    bool InsertKey(const KeyHash& hash, std::int64_t issued_at_ms, std::string_view client,
                   std::string* error);
    // Adds the rows' counts to the stored ones, all rows in one transaction.
    bool AddUsage(const std::vector<UsageRow>& rows, std::string* error);

private:
    KeyDatabase(std::unique_ptr<OwnerLock> owner, SqliteHandle db)
        : owner_(std::move(owner)), db_(std::move(db)) {}
    bool PrepareStatements(std::string* error);
    bool Execute(const char* sql, std::string* error);

    std::unique_ptr<OwnerLock> owner_;  // released after the connection closes
    SqliteHandle db_;
    Statement find_key_;
    Statement select_usage_;
    Statement count_issues_;
    Statement insert_key_;
    Statement upsert_usage_;
};

}  // namespace corvane::keys
