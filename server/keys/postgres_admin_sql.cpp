// corvane-keys on a PostgreSQL store: one connection, each statement bounded
// by the session's timeouts.
#include <charconv>
#include <string>

#include "keys/admin_sql.h"
#include "keys/postgres_handle.h"
#include "keys/postgres_schema.h"

namespace corvane::keys {
namespace {

// The type id PQftype reports for bytea columns; Query unhexes only columns of this type, since
// results are asked for in text form.
constexpr Oid kByteaOid = 17;

// Settings the URI may override: a dead host is noticed within seconds, no
// statement or lock waits for long, and the server names us in pg_stat_activity.
constexpr const char* kDefaultKeywords[] = {"connect_timeout", "application_name", "options"};
// Paired by position with kDefaultKeywords; "options" passes statement_timeout and lock_timeout to
// the server as session settings at connect time.
constexpr const char* kDefaultValues[] = {"5", "corvane-keys", "-c statement_timeout=10s -c lock_timeout=5s"};

// bytea's text form ("\x" and hexadecimal digits) as bytes.
std::string Unhex(std::string_view text) {
    std::string bytes;
    // Text without the "\x" prefix yields no bytes at all.
    if (!text.starts_with("\\x")) return bytes;
    // Two digits per byte, so "\x41ff" (size 6) gives 0x41 then 0xff and stops at i = 6; a lone
    // trailing digit is dropped.
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
        unsigned value = 0;
        std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        bytes += static_cast<char>(value);
    }
    return bytes;
}

class PostgresAdmin final : public AdminSql {
public:
    explicit PostgresAdmin(PgConnection connection) : connection_(std::move(connection)) {}

    bool Query(std::string_view sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
               std::string* error) override {
        const std::string named = Named(sql, "corvane_keys", "corvane_quota", "used", "corvane_audit");
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size());
        std::vector<int> lengths(params.size()), formats(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            const SqlValue& value = params[i];
            if (value.kind == SqlValue::Kind::kNull) continue;  // values[i] stays null: NULL
            // Integers go as decimal text; text and blob values send their bytes as they are.
            texts[i] = value.kind == SqlValue::Kind::kInteger ? std::to_string(value.integer) : value.bytes;
            values[i] = texts[i].data();
            lengths[i] = static_cast<int>(texts[i].size());
            // Blobs go in binary format with their exact length, so no escaping is needed;
            // everything else goes as text.
            formats[i] = value.kind == SqlValue::Kind::kBlob ? 1 : 0;
        }
        // No parameter types are given, so the server infers them from the statement; the final 0
        // asks for text results.
        PgResult result(PQexecParams(connection_.get(), named.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), lengths.data(), formats.data(), 0));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            *error = OneLine(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_.get()));
            return false;
        }
        // Rows are appended to what the caller passed in and never cleared; a null `rows` discards
        // any rows returned.
        if (rows == nullptr) return true;
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            SqlRow& row = rows->emplace_back();
            for (int column = 0; column < PQnfields(result.get()); ++column) {
                // An SQL NULL becomes a default-constructed value in the row.
                if (PQgetisnull(result.get(), r, column)) {
                    row.emplace_back();
                    continue;
                }
                std::string text(PQgetvalue(result.get(), r, column), PQgetlength(result.get(), r, column));
                row.emplace_back(PQftype(result.get(), column) == kByteaOid ? Unhex(text) : std::move(text));
            }
        }
        return true;
    }

    bool BeginChange(std::string* error) override {
        // The advisory lock is held until COMMIT or ROLLBACK, so changes from separate admin
        // sessions run one at a time; a failed BEGIN skips the lock.
        return Query("BEGIN", {}, nullptr, error) &&
               Query(std::string("SELECT pg_advisory_xact_lock(") + kChangeLockId + ")", {}, nullptr, error);
    }
    bool CommitChange(std::string* error) override {
        // Sent with the commit: running instances hear of the change once it is there to read.
        return Query(std::string("NOTIFY ") + kChangeChannel, {}, nullptr, error) &&
               Query("COMMIT", {}, nullptr, error);
    }
    void RollBack() override {
        // ROLLBACK is sent only while a transaction is open or failed, so a call after a commit or
        // a failed BEGIN sends nothing.
        if (PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
            std::string ignored;
            Query("ROLLBACK", {}, nullptr, &ignored);
        }
    }
    // Appended to reads made inside a change, so the rows stay locked until it commits.
    std::string_view RowLock() const override { return " FOR UPDATE"; }

private:
    PgConnection connection_;
};

}  // namespace

std::unique_ptr<AdminSql> OpenPostgresAdmin(const std::string& uri, std::string* error) {
    char* parse_error = nullptr;
    // The URI is parsed only to reject a bad one early; the parsed options are freed straight
    // away.
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
    if (options == nullptr) {
        *error = "bad PostgreSQL URI: " + OneLine(parse_error ? parse_error : "out of memory");
        PQfreemem(parse_error);
        return nullptr;
    }
    PQconninfoFree(options);
    std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
    std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
    // Expanded last, so that what the URI says wins.
    keywords.push_back("dbname");
    values.push_back(uri.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // With expand_dbname set, the dbname entry is parsed as a full connection string.
    PgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        *error = "cannot connect to PostgreSQL: " +
                 OneLine(connection ? PQerrorMessage(connection.get()) : "out of memory");
        return nullptr;
    }
    // Server notices, such as those from schema creation, are dropped instead of reaching libpq's
    // default printer.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    if (!EnsurePostgresSchema(connection.get(), error)) return nullptr;
    return std::make_unique<PostgresAdmin>(std::move(connection));
}

}  // namespace corvane::keys
