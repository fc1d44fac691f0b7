// One connection of corvane-keys to a key store, SQLite or PostgreSQL:
// statements with numbered parameters ($1, $2, …) over the store's tables,
// named in the statements as {keys}, {usage} (with its {count} column) and
// {audit}. Every call waits (bounded by the store's timeouts); nothing here
// runs in the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::keys {

struct SqlValue {
    enum class Kind { kNull, kInteger, kText, kBlob };
    Kind kind = Kind::kNull;
    std::int64_t integer = 0;
    std::string bytes;  // text or blob

    static SqlValue Null() { return {}; }
    static SqlValue Integer(std::int64_t value) { return {Kind::kInteger, value, {}}; }
    static SqlValue Text(std::string_view text) { return {Kind::kText, 0, std::string(text)}; }
    static SqlValue Blob(std::string_view bytes) { return {Kind::kBlob, 0, std::string(bytes)}; }
};

// A row as read: each column's text (integers in decimal, blobs as their
// bytes), or std::nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

class AdminSql {
public:
    // An SQLite file (it must exist: a mistyped path is no new store) or a
    // PostgreSQL URI; the schema is brought up to date, a newer one refused.
    static std::unique_ptr<AdminSql> Open(const std::string& location, std::string* error);
    virtual ~AdminSql() = default;

    virtual bool Query(std::string_view sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
                       std::string* error) = 0;

    // A change to the keys: one at a time across all programs on the store,
    // committed in the order of their audit entries; the commit announces it
    // to the running servers (PostgreSQL).
    virtual bool BeginChange(std::string* error) = 0;
    virtual bool CommitChange(std::string* error) = 0;
    virtual void RollBack() = 0;
    // " FOR UPDATE" where the store locks rows read in a transaction so, else "".
    virtual std::string_view RowLock() const = 0;

protected:
    // The statement with the store's table names.
    static std::string Named(std::string_view sql, std::string_view keys, std::string_view usage,
                             std::string_view count, std::string_view audit);
};

std::unique_ptr<AdminSql> OpenSqliteAdmin(const std::string& path, std::string* error);
std::unique_ptr<AdminSql> OpenPostgresAdmin(const std::string& uri, std::string* error);

}  // namespace corvane::keys
