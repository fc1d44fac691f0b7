#include "keys/sqlite_key_store.h"

#include <poll.h>

#include <algorithm>

namespace corvane::keys {

std::unique_ptr<KeyStore> SqliteKeyStore::Open(const std::string& path, std::string* error) {
    std::unique_ptr<KeyDatabase> database = KeyDatabase::Open(path, error);
    if (!database) return nullptr;
    return std::unique_ptr<KeyStore>(new SqliteKeyStore(std::move(database)));
}

std::unique_ptr<KeyStore> SqliteKeyStore::OpenAnother(std::string* error) {
    std::unique_ptr<KeyDatabase> database = database_->Reopen(error);
    if (!database) return nullptr;
    return std::unique_ptr<KeyStore>(new SqliteKeyStore(std::move(database)));
}

bool SqliteKeyStore::Probe(std::string* error) {
    bool ignored = false;
    KeyTerms terms;
    return database_->ReadKey(KeyHash{}, &ignored, &terms, error);
}

StoreAnswer SqliteKeyStore::FindKey(const KeyHash& hash, KeyTerms* terms, std::string* error) {
    bool found = false;
    if (!database_->ReadKey(hash, &found, terms, error)) return StoreAnswer::kFailed;
    return found ? StoreAnswer::kYes : StoreAnswer::kNo;
}

StoreAnswer SqliteKeyStore::InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                                      std::string* error) {
    // One connection issues (the key service's issuance worker; the others
    // lease and settle): nothing can issue between the count and the insert.
    IssueCounts counts;
    if (!database_->CountIssues(request, &counts, error)) return StoreAnswer::kFailed;
    if (!HasRoom(request, counts, window)) return StoreAnswer::kNo;
    return database_->InsertKey(hash, request, error) ? StoreAnswer::kYes : StoreAnswer::kFailed;
}

StoreAnswer SqliteKeyStore::LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted,
                                       std::uint32_t quota, Lease* lease, std::string* error) {
    const StoreAnswer exists = FindKey(hash, &lease->terms, error);
    if (exists == StoreAnswer::kNo) leased_.erase(hash);
    if (exists != StoreAnswer::kYes) return exists;
    auto found = leased_.find(hash);
    // Earlier days are settled for good: a later day starts from what is
    // stored, and so does a day held that is further ahead than the store honours.
    if (found == leased_.end() || found->second.day < day || found->second.day - day > kDaysAheadHonoured) {
        DayLease fresh;
        if (!database_->ReadLatestUsage(hash, day, &fresh.day, &fresh.leased, error)) return StoreAnswer::kFailed;
        found = leased_.insert_or_assign(hash, fresh).first;
    }
    DayLease& held = found->second;
    lease->day = held.day;
    const std::uint32_t allowed = lease->terms.revoked ? 0 : lease->terms.QuotaOr(quota);
    lease->granted = allowed > held.leased ? std::min(wanted, allowed - held.leased) : 0;
    held.leased += lease->granted;
    held.outstanding += lease->granted;
    lease->leased_total = held.leased;
    if (held.outstanding == 0) leased_.erase(found);
    return StoreAnswer::kYes;
}

SettleOutcome SqliteKeyStore::Settle(const SettlementBatch& batch, std::vector<std::size_t>* deferred,
                                     std::string* error) {
    // One process owns the file: a write is done or not, never in doubt, and no one else holds its rows.
    deferred->clear();
    const std::vector<Settlement>& rows = batch.rows;
    std::vector<UsageRow> used;
    for (const Settlement& row : rows) {
        if (row.used != row.refunded) {
            used.push_back({row.hash, row.day, std::int64_t{row.used} - std::int64_t{row.refunded}});
        }
    }
    if (!used.empty() && !database_->AddUsage(used, error)) return SettleOutcome::kNotSettled;
    for (const Settlement& row : rows) {
        const auto found = leased_.find(row.hash);
        if (found == leased_.end() || found->second.day != row.day) continue;
        DayLease& held = found->second;
        held.leased -= std::min(held.leased, row.returned);
        // Refunded lookups went back to their lease, or came back to the store in `returned`.
        const std::int64_t outstanding = std::int64_t{held.outstanding} + row.refunded - row.used - row.returned;
        held.outstanding = static_cast<std::uint32_t>(std::max<std::int64_t>(0, outstanding));
        if (held.outstanding == 0) leased_.erase(found);
    }
    return SettleOutcome::kSettled;
}

namespace {

// Moves the cursor past the rows looked at; the pass is done after a short batch.
void Advance(const std::vector<KeyDatabase::PruneCandidate>& rows, std::uint32_t batch, PruneCursor* cursor) {
    if (!rows.empty()) {
        cursor->after = rows.back().position;
        cursor->after_hash = rows.back().hash;
    }
    cursor->done = rows.size() < batch;
}

}  // namespace

bool SqliteKeyStore::PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                               PruneCursor* cursor, std::uint64_t* deleted, std::string* error) {
    // Listing and deleting need no transaction around both: usage is written
    // on this connection only (nothing else runs on it in between), and the
    // issuance connection only adds keys too young to be listed.
    std::vector<KeyDatabase::PruneCandidate> keys;
    if (!database_->ListOldKeys(issued_before_ms, used_since_day, *cursor, batch, &keys, error)) return false;
    std::vector<KeyHash> unused;
    for (const auto& key : keys) {
        if (key.prune) unused.push_back(key.hash);
    }
    if (!unused.empty() && !database_->DeleteKeys(unused, error)) return false;
    Advance(keys, batch, cursor);
    *deleted += unused.size();
    return true;
}

bool SqliteKeyStore::PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor,
                                std::uint64_t* deleted, std::string* error) {
    std::vector<KeyDatabase::PruneCandidate> rows;
    if (!database_->ListOldUsage(before_day, *cursor, batch, &rows, error)) return false;
    std::vector<KeyDatabase::PruneCandidate> old;
    for (const auto& row : rows) {
        if (row.prune) old.push_back(row);
    }
    if (!old.empty() && !database_->DeleteUsage(old, error)) return false;
    Advance(rows, batch, cursor);
    *deleted += old.size();
    return true;
}

bool SqliteKeyStore::LatestChange(std::int64_t* id, std::string* error) { return database_->LatestChange(id, error); }

bool SqliteKeyStore::ReadChanges(std::int64_t after, std::vector<KeyChange>* changes, std::string* error) {
    return database_->ReadChanges(after, kChangeBatch, changes, error);
}

void SqliteKeyStore::WaitForChanges(std::chrono::milliseconds timeout, int wake_fd) {
    pollfd wake{wake_fd, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(timeout.count()));
}

}  // namespace corvane::keys
