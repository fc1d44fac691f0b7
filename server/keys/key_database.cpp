/*
 * Keeps the key store in one SQLite file that only this process may hold open. Open takes the
 * owner lock, then Connect insists on WAL mode and synchronous FULL, makes sure the schema exists
 * and prepares every statement once. Each method then binds one prepared statement, steps it and
 * lets a StatementUse reset it on return, so statements are reused but never carry state from one
 * call to the next. Batched writes go through InTransaction. Pruning is two steps: ListOldKeys or
 * ListOldUsage page through candidates with a (position, hash) cursor, and DeleteKeys or
 * DeleteUsage remove the ones flagged.
 */
#include "keys/key_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "keys/sqlite_schema.h"

namespace corvane::keys {
namespace {

// How long a statement waits for a lock held by another connection to the file, such as one made
// by Reopen, before it fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Resets a statement when the call that used it ends, whatever the outcome.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    // Resetting ends the statement's step and releases what it holds in the database. Clearing the
    // bindings drops the SQLITE_STATIC pointers into the caller's buffers, which may be gone once
    // the call returns.
    ~StatementUse() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement_;
};

int BindHash(sqlite3_stmt* statement, int index, const KeyHash& hash) {
    // SQLITE_STATIC means SQLite does not copy the hash, so it must stay alive until the statement
    // is reset. Each caller meets this because its StatementUse resets the statement before the
    // caller's hash goes out of scope.
    return sqlite3_bind_blob(statement, index, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
}

bool ReadHash(sqlite3_stmt* statement, int column, KeyHash* hash) {
    // A NULL or wrongly sized blob has a byte count other than the hash size, so it is refused and
    // *hash is left as it was.
    if (sqlite3_column_bytes(statement, column) != static_cast<int>(hash->size())) return false;
    std::memcpy(hash->data(), sqlite3_column_blob(statement, column), hash->size());
    return true;
}

int BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    // The length is passed explicitly, so the view does not need a terminating NUL. The same
    // SQLITE_STATIC lifetime rule as in BindHash applies.
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A key's terms from three columns from `column` on: revoked, quota, revision.
KeyTerms ReadTerms(sqlite3_stmt* statement, int column) {
    KeyTerms terms;
    terms.revoked = sqlite3_column_int(statement, column) != 0;
    // A NULL quota leaves KeyTerms' default in place. A stored value outside 0..UINT32_MAX is
    // clamped, so -5 reads as 0.
    if (sqlite3_column_type(statement, column + 1) != SQLITE_NULL) {
        terms.quota = static_cast<std::uint32_t>(
            std::clamp<sqlite3_int64>(sqlite3_column_int64(statement, column + 1), 0, UINT32_MAX));
    }
    terms.revision = sqlite3_column_int64(statement, column + 2);
    return terms;
}

// A file's new directory entry is only durable once its folder is synced.
void SyncFolderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    // A bare file name such as "keys.db" has an empty parent path, which means the current
    // directory.
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The sync is best effort: if the folder cannot be opened, nothing is synced and the caller is
    // not told.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::unique_ptr<KeyDatabase> KeyDatabase::Open(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "no key database path";
        return nullptr;
    }
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        // create_directories reports no error when the folder already exists, so only a real
        // failure stops Open.
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            *error = "cannot create the key database folder: " + ec.message();
            return nullptr;
        }
    }

    // Creates the file, readable by the owner only.
    std::shared_ptr<OwnerLock> owner = OwnerLock::Acquire(path, error);
    if (!owner) return nullptr;
    std::unique_ptr<KeyDatabase> store = Connect(path, std::move(owner), error);
    // The folder is synced only after a connection succeeds, which makes the file's new directory
    // entry durable.
    if (store) SyncFolderOf(file);
    return store;
}

// Passes the same owner lock instead of acquiring it again, so this process's second connection is
// not refused as another owner.
std::unique_ptr<KeyDatabase> KeyDatabase::Reopen(std::string* error) const { return Connect(path_, owner_, error); }

std::unique_ptr<KeyDatabase> KeyDatabase::Connect(const std::string& path, std::shared_ptr<OwnerLock> owner,
                                                  std::string* error) {
    sqlite3* raw = nullptr;
    // On failure SQLite can still hand back a handle that holds the error message. It is wrapped
    // before the check, and the message is taken from it when it is there.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        *error = "cannot open the key database: " + std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

    std::unique_ptr<KeyDatabase> store(new KeyDatabase(path, std::move(owner), std::move(db)));
    // journal_mode answers with the mode in effect, which is not WAL on
    // file systems that cannot share memory between processes.
    {
        Statement wal = Prepare(store->db_.get(), "PRAGMA journal_mode=WAL", error);
        if (!wal) return nullptr;
        const unsigned char* mode = nullptr;
        if (sqlite3_step(wal.get()) == SQLITE_ROW) mode = sqlite3_column_text(wal.get(), 0);
        if (mode == nullptr || std::string_view(reinterpret_cast<const char*>(mode)) != "wal") {
            *error = "the key database cannot use WAL mode";
            return nullptr;
        }
    }
    // Order matters: the statements prepared last refer to tables that EnsureSqliteSchema creates.
    if (!store->Execute("PRAGMA synchronous=FULL", error) || !EnsureSqliteSchema(store->db_.get(), error) ||
        !store->PrepareStatements(error)) {
        *error = "key database: " + *error;
        return nullptr;
    }
    return store;
}

bool KeyDatabase::Execute(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message ? message : sqlite3_errmsg(db_.get());
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool KeyDatabase::PrepareStatements(std::string* error) {
    find_key_ = Prepare(db_.get(), "SELECT revoked_at_ms IS NOT NULL, quota, revision FROM keys WHERE hash = ?1", error);
    // Looks up the asked day and the day after it and keeps the later one that has a row. For
    // example, with day=100 and rows for days 100 and 101, it returns day 101.
    select_usage_ = Prepare(db_.get(),
                            "SELECT day, count FROM usage WHERE hash = ?1 AND day BETWEEN ?2 AND ?2 + 1 ORDER BY day DESC LIMIT 1",
                            error);
    // The three limits' windows, each counted on its own index.
    count_issues_ = Prepare(db_.get(),
                            "SELECT "
                            "(SELECT count(*) FROM keys WHERE client = ?1 AND issued_at_ms > ?3 AND issued_at_ms <= ?4), "
                            "(SELECT min(issued_at_ms) FROM keys WHERE client = ?1 AND issued_at_ms > ?3 AND issued_at_ms <= ?4), "
                            "(SELECT count(*) FROM keys WHERE network = ?2 AND issued_at_ms > ?3 AND issued_at_ms <= ?4), "
                            "(SELECT min(issued_at_ms) FROM keys WHERE network = ?2 AND issued_at_ms > ?3 AND issued_at_ms <= ?4), "
                            "(SELECT count(*) FROM keys WHERE issued_at_ms > ?3 AND issued_at_ms <= ?4 AND client <> ''), "
                            "(SELECT min(issued_at_ms) FROM keys WHERE issued_at_ms > ?3 AND issued_at_ms <= ?4 AND client <> '')",
                            error);
    insert_key_ = Prepare(db_.get(),
                          "INSERT INTO keys(hash, issued_at_ms, client, network) VALUES(?1, ?2, ?3, ?4)", error);
    upsert_usage_ = Prepare(db_.get(),
                            "INSERT INTO usage(hash, day, count) VALUES(?1, ?2, ?3) "
                            "ON CONFLICT(hash, day) DO UPDATE SET count = count + excluded.count",
                            error);
    old_keys_ = Prepare(db_.get(),
                        "SELECT hash, issued_at_ms, "
                        "NOT EXISTS(SELECT 1 FROM usage u WHERE u.hash = k.hash AND u.day >= ?4) "
                        "AND COALESCE(changed_at_ms, 0) < ?1 "
                        "FROM keys k WHERE issued_at_ms < ?1 AND (issued_at_ms, hash) > (?2, ?3) "
                        "ORDER BY issued_at_ms, hash LIMIT ?5",
                        error);
    old_usage_ = Prepare(db_.get(),
                         "SELECT hash, day, "
                         "EXISTS(SELECT 1 FROM usage v WHERE v.hash = u.hash AND v.day > u.day) "
                         "OR NOT EXISTS(SELECT 1 FROM keys k WHERE k.hash = u.hash) "
                         "FROM usage u WHERE day < ?1 AND (day, hash) > (?2, ?3) "
                         "ORDER BY day, hash LIMIT ?4",
                         error);
    delete_key_ = Prepare(db_.get(), "DELETE FROM keys WHERE hash = ?1", error);
    delete_usage_of_key_ = Prepare(db_.get(), "DELETE FROM usage WHERE hash = ?1", error);
    delete_usage_ = Prepare(db_.get(), "DELETE FROM usage WHERE hash = ?1 AND day = ?2", error);
    // COALESCE turns an empty audit table into 0, so readers start from just after id 0.
    latest_change_ = Prepare(db_.get(), "SELECT COALESCE(max(id), 0) FROM audit", error);
    read_changes_ = Prepare(db_.get(),
                            "SELECT a.id, a.hash, a.action, k.hash IS NOT NULL, k.revoked_at_ms IS NOT NULL, k.quota, "
                            "k.revision FROM audit a LEFT JOIN keys k ON k.hash = a.hash "
                            "WHERE a.id > ?1 ORDER BY a.id LIMIT ?2",
                            error);
    return find_key_ && latest_change_ && read_changes_ && select_usage_ && count_issues_ && insert_key_ && upsert_usage_ && old_keys_ && old_usage_ &&
           delete_key_ && delete_usage_of_key_ && delete_usage_;
}

bool KeyDatabase::ReadKey(const KeyHash& hash, bool* found, KeyTerms* terms, std::string* error) {
    sqlite3_stmt* statement = find_key_.get();
    StatementUse use(statement);
    BindHash(statement, 1, hash);
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    *found = rc == SQLITE_ROW;
    if (*found) *terms = ReadTerms(statement, 0);
    return true;
}

bool KeyDatabase::LatestChange(std::int64_t* id, std::string* error) {
    StatementUse use(latest_change_.get());
    if (sqlite3_step(latest_change_.get()) != SQLITE_ROW) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    *id = sqlite3_column_int64(latest_change_.get(), 0);
    return true;
}

bool KeyDatabase::ReadChanges(std::int64_t after, std::uint32_t batch, std::vector<KeyChange>* changes,
                              std::string* error) {
    sqlite3_stmt* statement = read_changes_.get();
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, after);
    sqlite3_bind_int64(statement, 2, batch);
    int rc;
    // Rows are appended without clearing *changes first. If a later step fails, the rows already
    // read stay in the vector.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        KeyChange change;
        change.id = sqlite3_column_int64(statement, 0);
        const unsigned char* action = sqlite3_column_text(statement, 2);
        change.action = action ? reinterpret_cast<const char*>(action) : "";
        // A change counts as existing only when its audit hash has the right length and the key
        // row is still there. Otherwise its terms stay at their defaults.
        change.exists = ReadHash(statement, 1, &change.hash) && sqlite3_column_int(statement, 3) != 0;
        if (change.exists) change.terms = ReadTerms(statement, 4);
        changes->push_back(std::move(change));
    }
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool KeyDatabase::ReadLatestUsage(const KeyHash& hash, std::int64_t day, std::int64_t* latest, std::uint32_t* count,
                                  std::string* error) {
    StatementUse use(select_usage_.get());
    BindHash(select_usage_.get(), 1, hash);
    sqlite3_bind_int64(select_usage_.get(), 2, day);
    const int rc = sqlite3_step(select_usage_.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    *latest = rc == SQLITE_ROW ? sqlite3_column_int64(select_usage_.get(), 0) : day;
    const sqlite3_int64 stored = rc == SQLITE_ROW ? sqlite3_column_int64(select_usage_.get(), 1) : 0;
    *count = static_cast<std::uint32_t>(std::clamp<sqlite3_int64>(stored, 0, UINT32_MAX));
    return true;
}

bool KeyDatabase::CountIssues(const IssueRequest& request, IssueCounts* counts, std::string* error) {
    sqlite3_stmt* statement = count_issues_.get();
    StatementUse use(statement);
    BindText(statement, 1, request.client);
    BindText(statement, 2, request.network);
    sqlite3_bind_int64(statement, 3, request.window_start_ms);
    sqlite3_bind_int64(statement, 4, request.window_end_ms);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    int column = 0;
    // The columns are read in pairs (count, oldest time) in the order InOrder returns the windows.
    // That order must stay client, network, global to match the query's columns.
    for (IssueWindow* window : counts->InOrder()) {
        window->count = static_cast<std::uint32_t>(sqlite3_column_int64(statement, column++));
        window->oldest_issued_at_ms = sqlite3_column_int64(statement, column++);
    }
    return true;
}

bool KeyDatabase::InsertKey(const KeyHash& hash, const IssueRequest& request, std::string* error) {
    StatementUse use(insert_key_.get());
    BindHash(insert_key_.get(), 1, hash);
    sqlite3_bind_int64(insert_key_.get(), 2, request.issued_at_ms);
    BindText(insert_key_.get(), 3, request.client);
    BindText(insert_key_.get(), 4, request.network);
    // Outside a transaction the insert commits, and synchronous FULL syncs the WAL, before step returns.
    if (sqlite3_step(insert_key_.get()) != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool KeyDatabase::AddUsage(const std::vector<UsageRow>& rows, std::string* error) {
    return InTransaction(
        [&] {
            for (const UsageRow& row : rows) {
                StatementUse use(upsert_usage_.get());
                BindHash(upsert_usage_.get(), 1, row.hash);
                sqlite3_bind_int64(upsert_usage_.get(), 2, row.day);
                sqlite3_bind_int64(upsert_usage_.get(), 3, row.count);
                if (sqlite3_step(upsert_usage_.get()) != SQLITE_DONE) return false;
            }
            return true;
        },
        error);
}

bool KeyDatabase::ListRows(sqlite3_stmt* statement, std::vector<PruneCandidate>* rows, std::string* error) {
    int rc;
    // Each query that uses this must return hash, position and prune flag as columns 0 to 2. The
    // caller binds the statement and holds its StatementUse.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        PruneCandidate row;
        if (!ReadHash(statement, 0, &row.hash)) continue;  // no key of ours: nothing to prune by it
        row.position = sqlite3_column_int64(statement, 1);
        row.prune = sqlite3_column_int(statement, 2) != 0;
        rows->push_back(row);
    }
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool KeyDatabase::ListOldKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, const PruneCursor& cursor,
                              std::uint32_t batch, std::vector<PruneCandidate>* keys, std::string* error) {
    StatementUse use(old_keys_.get());
    sqlite3_bind_int64(old_keys_.get(), 1, issued_before_ms);
    // The cursor is the last row seen on the previous page (its issue time and hash). The caller
    // moves it forward page by page.
    sqlite3_bind_int64(old_keys_.get(), 2, cursor.after);
    BindHash(old_keys_.get(), 3, cursor.after_hash);
    sqlite3_bind_int64(old_keys_.get(), 4, used_since_day);
    sqlite3_bind_int64(old_keys_.get(), 5, batch);
    return ListRows(old_keys_.get(), keys, error);
}

bool KeyDatabase::ListOldUsage(std::int64_t before_day, const PruneCursor& cursor, std::uint32_t batch,
                               std::vector<PruneCandidate>* rows, std::string* error) {
    StatementUse use(old_usage_.get());
    sqlite3_bind_int64(old_usage_.get(), 1, before_day);
    sqlite3_bind_int64(old_usage_.get(), 2, cursor.after);
    BindHash(old_usage_.get(), 3, cursor.after_hash);
    sqlite3_bind_int64(old_usage_.get(), 4, batch);
    return ListRows(old_usage_.get(), rows, error);
}

bool KeyDatabase::DeleteKeys(const std::vector<KeyHash>& hashes, std::string* error) {
    return InTransaction(
        [&] {
            for (const KeyHash& hash : hashes) {
                // The key's usage is deleted before the key itself, inside the same transaction,
                // so a failure at either step rolls back both.
                for (sqlite3_stmt* statement : {delete_usage_of_key_.get(), delete_key_.get()}) {
                    StatementUse use(statement);
                    BindHash(statement, 1, hash);
                    if (sqlite3_step(statement) != SQLITE_DONE) return false;
                }
            }
            return true;
        },
        error);
}

bool KeyDatabase::DeleteUsage(const std::vector<PruneCandidate>& rows, std::string* error) {
    return InTransaction(
        [&] {
            for (const PruneCandidate& row : rows) {
                StatementUse use(delete_usage_.get());
                BindHash(delete_usage_.get(), 1, row.hash);
                // For usage candidates, position holds the day. It is the same field ListRows
                // filled from the day column.
                sqlite3_bind_int64(delete_usage_.get(), 2, row.position);
                if (sqlite3_step(delete_usage_.get()) != SQLITE_DONE) return false;
            }
            return true;
        },
        error);
}

bool KeyDatabase::InTransaction(const std::function<bool()>& work, std::string* error) {
    // IMMEDIATE takes the write lock at BEGIN, so any busy wait happens here under the busy
    // timeout rather than partway through the work.
    if (!Execute("BEGIN IMMEDIATE", error)) return false;
    if (!work()) {
        *error = sqlite3_errmsg(db_.get());
        std::string ignored;
        Execute("ROLLBACK", &ignored);
        return false;
    }
    if (!Execute("COMMIT", error)) {
        std::string ignored;
        Execute("ROLLBACK", &ignored);
        return false;
    }
    return true;
}

}  // namespace corvane::keys
