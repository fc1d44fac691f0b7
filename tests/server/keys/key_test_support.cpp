/*
 * Implements the helpers declared in the header. Each helper opens its own SQLite or libpq
 * connection, runs one statement and closes it, so a test can write to or read the store without
 * going through the service. The SQLite helpers bind the key's hash as a blob, which is how usage
 * rows are keyed. The PostgreSQL helpers connect with an empty URI, so libpq takes its settings
 * from the environment, and they drop server notices. UsageDays picks the backend from the
 * location's prefix, while QuotaOnlyOptions and OpenKeyService build and open a service for
 * quota-only tests.
 */
#include "key_test_support.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <sstream>

#include "keys/key_hash.h"
#include "keys/postgres_handle.h"

namespace corvane::keys::testing {

bool ExecuteSql(const std::string& database_path, const char* sql) {
    sqlite3* raw = nullptr;
    // The && stops at a failed open, so exec is skipped; the close below still runs because
    // sqlite3_open_v2 can return a handle even when it fails.
    bool ok = sqlite3_open_v2(database_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(raw);
    return ok;
}

std::int64_t StoredUsage(const std::string& database_path, std::string_view key, std::int64_t day) {
    sqlite3* raw = nullptr;
    // -1 stays when the file cannot be opened, the statement does not prepare, or no row matches
    // the key and day.
    std::int64_t count = -1;
    if (sqlite3_open_v2(database_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT count FROM usage WHERE hash = ?1 AND day = ?2", -1, &statement,
                               nullptr) == SQLITE_OK) {
            const KeyHash hash = HashKey(key);
            // SQLITE_STATIC keeps pointing at hash's bytes, so hash has to live until the step
            // below, which it does inside this block.
            sqlite3_bind_blob(statement, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
            sqlite3_bind_int64(statement, 2, day);
            if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
        }
        // Runs even when preparing failed, where statement is still null and finalize does
        // nothing.
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(raw);
    return count;
}

// The URI is only the scheme; libpq fills in host, user and database from PGHOST and the other PG
// variables.
std::string PostgresUri() { return std::getenv("PGHOST") != nullptr ? "postgresql://" : ""; }

namespace {

std::optional<std::string> Query(PGconn* connection, const std::string& sql) {
    if (PQstatus(connection) != CONNECTION_OK) return std::nullopt;
    PgResult result(PQexec(connection, sql.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    // Commands without rows, such as LOCK or INSERT, give an empty string, so callers tell success
    // from failure by has_value, not by the text.
    if (status == PGRES_COMMAND_OK) return std::string();
    if (status != PGRES_TUPLES_OK) return std::nullopt;
    // No rows, or a NULL first cell, also gives an empty string; string_agg over no rows, for
    // example, yields NULL.
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) return std::string();
    return std::string(PQgetvalue(result.get(), 0, 0));
}

PGconn* ConnectQuietly(const std::string& uri) {
    PGconn* connection = PQconnectdb(uri.c_str());
    // The no-op processor keeps server notices out of the test output.
    PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
    return connection;
}

}  // namespace

std::optional<std::string> QueryPostgres(const std::string& sql) {
    // A new connection for each call, closed when PgConnection leaves scope, so nothing this
    // statement takes is held afterwards.
    PgConnection connection(ConnectQuietly(""));
    return Query(connection.get(), sql);
}

PostgresSession::PostgresSession(const std::string& uri) : connection_(ConnectQuietly(uri)) {}
// Closing the connection ends the session, so the server releases the locks it held.
PostgresSession::~PostgresSession() { PQfinish(static_cast<PGconn*>(connection_)); }
std::optional<std::string> PostgresSession::Query(const std::string& sql) {
    return testing::Query(static_cast<PGconn*>(connection_), sql);
}

std::string HashHex(std::string_view key) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : HashKey(key)) {
        // High nibble first: the byte 0xab becomes "ab", matching decode(…, 'hex').
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

std::vector<std::int64_t> UsageDays(const std::string& location, std::string_view key) {
    const KeyHash hash = HashKey(key);
    std::vector<std::int64_t> days;
    // Any location beginning with "postgres" goes to the environment's server through
    // QueryPostgres, and the rest of the URI is ignored.
    if (location.starts_with("postgres")) {
        const auto listed = QueryPostgres("SELECT string_agg(day::text, ' ' ORDER BY day) FROM corvane_quota "
                                          "WHERE hash = decode('" + HashHex(key) + "', 'hex')");
        // string_agg hands back the days in order, separated by spaces, e.g. "20526 20527"; an
        // error or no rows leaves the stream empty, and so the vector.
        std::istringstream in(listed.value_or(""));
        for (std::int64_t day; in >> day;) days.push_back(day);
        return days;
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(location.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT day FROM usage WHERE hash = ?1 ORDER BY day", -1, &statement,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_blob(statement, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
            while (sqlite3_step(statement) == SQLITE_ROW) days.push_back(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(raw);
    return days;
}

KeyServiceOptions QuotaOnlyOptions(std::string location, std::uint32_t quota) {
    using namespace std::chrono_literals;
    KeyServiceOptions options;
    options.database_path = std::move(location);
    options.daily_quota = quota;
    // A burst and refill of 1e9 keep rate limiting out of the way, and the 50 ms flush writes
    // usage to the store soon after each use.
    options.burst = 1e9;
    options.refill_per_second = 1e9;
    options.flush_interval = 50ms;
    return options;
}

std::unique_ptr<KeyService> OpenKeyService(const KeyServiceOptions& options) {
    std::string error;
    auto service = KeyService::Open(options, &error);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a value;
    // callers still get nullptr on failure and must check it.
    EXPECT_NE(service, nullptr) << error;
    return service;
}

}  // namespace corvane::keys::testing
