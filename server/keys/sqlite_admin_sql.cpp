// corvane-keys on an SQLite file: a plain connection beside the server's
// (WAL lets both work at once). It takes no owner lock: it leases nothing,
// and its writes are short transactions the server's wait out.
#include <filesystem>
#include <string>

#include "keys/admin_sql.h"
#include "keys/sqlite_handle.h"
#include "keys/sqlite_schema.h"

namespace corvane::keys {
namespace {

// How long a statement waits for a lock held by the server before it fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

class SqliteAdmin final : public AdminSql {
public:
    explicit SqliteAdmin(SqliteHandle db) : db_(std::move(db)) {}

    bool Query(std::string_view sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
               std::string* error) override {
        // The statement is handed to Named with these four words before it is prepared; only the
        // text that comes back is compiled.
        const std::string named = Named(sql, "keys", "usage", "count", "audit");
        Statement statement = Prepare(db_.get(), named, error);
        if (!statement) return false;
        // Parameters are bound by name: params[0] goes to "$1", params[1] to "$2", and so on. A
        // statement that uses only "$2" leaves params[0] unbound.
        for (std::size_t i = 0; i < params.size(); ++i) {
            std::string name = std::to_string(i + 1);
            name.insert(name.begin(), '$');
            const int index = sqlite3_bind_parameter_index(statement.get(), name.c_str());
            if (index == 0) continue;  // a parameter this statement does not use
            const SqlValue& value = params[i];
            switch (value.kind) {
                case SqlValue::Kind::kNull: sqlite3_bind_null(statement.get(), index); break;
                case SqlValue::Kind::kInteger: sqlite3_bind_int64(statement.get(), index, value.integer); break;
                case SqlValue::Kind::kText:
                    // SQLITE_STATIC makes SQLite read the caller's bytes in place, so params must
                    // stay unchanged until stepping ends, which it does within this call.
                    sqlite3_bind_text(statement.get(), index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                                      SQLITE_STATIC);
                    break;
                case SqlValue::Kind::kBlob:
                    sqlite3_bind_blob(statement.get(), index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                                      SQLITE_STATIC);
                    break;
            }
        }
        int rc;
        // With rows null the statement still runs to the end (BEGIN, COMMIT, writes), and any rows
        // it yields are dropped.
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            if (rows == nullptr) continue;
            SqlRow& row = rows->emplace_back();
            for (int column = 0; column < sqlite3_column_count(statement.get()); ++column) {
                switch (sqlite3_column_type(statement.get(), column)) {
                    case SQLITE_NULL: row.emplace_back(); break;
                    case SQLITE_BLOB:
                        row.emplace_back(std::string(static_cast<const char*>(sqlite3_column_blob(statement.get(), column)),
                                                     sqlite3_column_bytes(statement.get(), column)));
                        break;
                    // Integers, floats and text all come back as text, so an integer 42 arrives as
                    // "42". The length is read after the text call, so it counts the converted
                    // text.
                    default:
                        row.emplace_back(std::string(
                            reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column)),
                            sqlite3_column_bytes(statement.get(), column)));
                }
            }
        }
        // Anything but SQLITE_DONE fails the whole query, including a lock still busy after
        // kBusyTimeoutMs. Rows already appended stay in *rows.
        if (rc != SQLITE_DONE) {
            *error = sqlite3_errmsg(db_.get());
            return false;
        }
        return true;
    }

    // The write lock at once: another change, or the server's settlement, waits or is waited for.
    bool BeginChange(std::string* error) override { return Query("BEGIN IMMEDIATE", {}, nullptr, error); }
    bool CommitChange(std::string* error) override { return Query("COMMIT", {}, nullptr, error); }
    void RollBack() override {
        // Only inside a transaction: ROLLBACK without one would be an error. A failed rollback is
        // not reported.
        if (sqlite3_get_autocommit(db_.get()) == 0) {
            std::string ignored;
            Query("ROLLBACK", {}, nullptr, &ignored);
        }
    }
    // Empty: the write lock BeginChange takes covers the whole file, so no row lock is added to
    // statements.
    std::string_view RowLock() const override { return ""; }

private:
    SqliteHandle db_;
};

}  // namespace

std::unique_ptr<AdminSql> OpenSqliteAdmin(const std::string& path, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        *error = "no key store at " + path + " (the server creates it when it first starts)";
        return nullptr;
    }
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is never made here; the check above turns that
    // case into a clearer message.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Wrapped before rc is checked, because a failed open can still return a handle that must be
    // closed.
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        *error = "cannot open the key store " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    char* message = nullptr;
    if (sqlite3_exec(db.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, &message) != SQLITE_OK ||
        !EnsureSqliteSchema(db.get(), error)) {
        if (message != nullptr) *error = message;
        sqlite3_free(message);
        *error = "key store " + path + ": " + *error;
        return nullptr;
    }
    return std::make_unique<SqliteAdmin>(std::move(db));
}

}  // namespace corvane::keys
