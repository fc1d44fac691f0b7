#include "keys/postgres_key_store.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

namespace corvane::keys {
namespace {

// Taken while the schema is created or migrated, so that instances starting
// together do not race on CREATE TABLE.
constexpr const char* kSchemaLockId = "7281940713";
// Retries of a lost connection: from the first to the longest wait between tries.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{5000};
constexpr std::string_view kForeignKeyViolation = "23503";

// Connection settings the URI may override: a dead host is noticed within
// seconds, not at the kernel's TCP timeout, and the server names us in pg_stat_activity.
constexpr const char* kDefaultKeywords[] = {"connect_timeout", "tcp_user_timeout", "keepalives_idle",
                                            "keepalives_interval", "keepalives_count", "application_name"};
constexpr const char* kDefaultValues[] = {"5", "10000", "10", "5", "2", "corvane-server"};

// The schema, one step per version; corvane_schema holds the version reached.
constexpr const char* kMigrations[] = {
    // 1: keys with their issuance, each key's leases and usage per UTC day.
    R"sql(
CREATE TABLE corvane_keys (
  hash bytea PRIMARY KEY,
  issued_at_ms bigint NOT NULL,
  client text NOT NULL
);
CREATE INDEX corvane_keys_by_client ON corvane_keys (client, issued_at_ms);
CREATE TABLE corvane_quota (
  hash bytea NOT NULL REFERENCES corvane_keys ON DELETE CASCADE,
  day integer NOT NULL,
  leased integer NOT NULL CHECK (leased >= 0),  -- held by instances or used
  used integer NOT NULL DEFAULT 0,              -- used, as settled so far
  last_grant integer NOT NULL,                  -- what the latest lease took
  PRIMARY KEY (hash, day)
);
)sql",
    // 2: the network of each issuance (for its limit; the keys there before
    // get theirs from their client, as IssuanceNetwork would), and the order
    // pruning walks in. The index on issued_at_ms also bounds the global
    // count to the last hour's keys.
    R"sql(
ALTER TABLE corvane_keys ADD COLUMN network text NOT NULL DEFAULT '';
UPDATE corvane_keys SET network = CASE
  WHEN client ~ '^[0-9]{1,3}(\.[0-9]{1,3}){3}$' THEN network(set_masklen(client::inet, 24))::text
  WHEN client ~ '^[0-9a-f:]+/64$' THEN network(set_masklen(client::inet, 48))::text
  ELSE client END;
CREATE INDEX corvane_keys_by_network ON corvane_keys (network, issued_at_ms);
CREATE INDEX corvane_keys_by_issue ON corvane_keys (issued_at_ms, hash);
CREATE INDEX corvane_quota_by_day ON corvane_quota (day, hash);
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

struct Statement {
    const char* name;
    const char* sql;
};

constexpr Statement kProbe{"probe", "SELECT 1"};
constexpr Statement kFindKey{"find_key", "SELECT 1 FROM corvane_keys WHERE hash = $1"};
// One lock for all issuance, held to the commit: the global limit makes every
// issuance depend on every other, so instances take turns. A turn is one
// commit (milliseconds), and the limits allow a few thousand an hour.
constexpr Statement kLockIssuance{"lock_issuance", "SELECT pg_advisory_xact_lock(7281940714)"};
// One round trip for the three limits, each count on its own index.
constexpr Statement kCountIssues{
    "count_issues",
    "SELECT c.n, COALESCE(c.oldest, 0), n.n, COALESCE(n.oldest, 0), g.n, COALESCE(g.oldest, 0) FROM "
    "(SELECT count(*) AS n, min(issued_at_ms) AS oldest FROM corvane_keys "
    "WHERE client = $1 AND issued_at_ms > $3) c, "
    "(SELECT count(*) AS n, min(issued_at_ms) AS oldest FROM corvane_keys "
    "WHERE network = $2 AND issued_at_ms > $3) n, "
    "(SELECT count(*) AS n, min(issued_at_ms) AS oldest FROM corvane_keys WHERE issued_at_ms > $3) g"};
constexpr Statement kInsertKey{
    "insert_key", "INSERT INTO corvane_keys (hash, issued_at_ms, client, network) VALUES ($1, $2, $3, $4)"};
// The lease: one statement, so two instances asking at once both see the
// other's grant. SET expressions read the row as it was before the update.
// The day charged is the later of the one asked for and the key's latest
// stored day up to kDaysAheadHonoured after it, so a clock set back never
// reopens a day gone by. (An instance whose clock is behind may still take
// one lease of its own day while another instance's first lease of the next
// day is not yet committed: the same as a clock behind would do with nobody
// ahead of it.)
constexpr Statement kLease{"lease",
                           "INSERT INTO corvane_quota AS q (hash, day, leased, last_grant) "
                           "SELECT $1::bytea, GREATEST($2::integer, COALESCE(max(day), $2::integer)), "
                           "LEAST($3::integer, $4::integer), LEAST($3::integer, $4::integer) "
                           "FROM corvane_quota WHERE hash = $1::bytea AND day <= $2::integer + 1 "
                           "ON CONFLICT (hash, day) DO UPDATE SET "
                           "leased = q.leased + GREATEST(0, LEAST($3::integer, $4::integer - q.leased)), "
                           "last_grant = GREATEST(0, LEAST($3::integer, $4::integer - q.leased)) "
                           "RETURNING day, last_grant, leased"};
constexpr Statement kSettle{"settle",
                            "UPDATE corvane_quota SET used = used + $3 - $5, leased = GREATEST(0, leased - $4) "
                            "WHERE hash = $1 AND day = $2"};
// A pruning step: the batch after the cursor, the rows of it that are to go
// deleted in the same statement (their condition checked again as they go),
// and where the batch ended. Always one row; the last columns are null for an
// empty batch.
constexpr Statement kPruneKeys{
    "prune_keys",
    "WITH batch AS (SELECT hash, issued_at_ms FROM corvane_keys "
    "WHERE issued_at_ms < $1 AND (issued_at_ms, hash) > ($2::bigint, $3) ORDER BY issued_at_ms, hash LIMIT $4), "
    "gone AS (DELETE FROM corvane_keys k USING batch b WHERE k.hash = b.hash AND NOT EXISTS "
    "(SELECT 1 FROM corvane_quota q WHERE q.hash = k.hash AND q.day >= $5) RETURNING 1), "
    "last AS (SELECT issued_at_ms, hash FROM batch ORDER BY issued_at_ms DESC, hash DESC LIMIT 1) "
    "SELECT (SELECT count(*) FROM batch), (SELECT count(*) FROM gone), "
    "(SELECT issued_at_ms FROM last), (SELECT encode(hash, 'hex') FROM last)"};
constexpr Statement kPruneQuota{
    "prune_quota",
    "WITH batch AS (SELECT hash, day FROM corvane_quota "
    "WHERE day < $1 AND (day, hash) > ($2::bigint, $3) ORDER BY day, hash LIMIT $4), "
    "gone AS (DELETE FROM corvane_quota q USING batch b WHERE q.hash = b.hash AND q.day = b.day AND EXISTS "
    "(SELECT 1 FROM corvane_quota v WHERE v.hash = q.hash AND v.day > q.day) RETURNING 1), "
    "last AS (SELECT day, hash FROM batch ORDER BY day DESC, hash DESC LIMIT 1) "
    "SELECT (SELECT count(*) FROM batch), (SELECT count(*) FROM gone), "
    "(SELECT day FROM last), (SELECT encode(hash, 'hex') FROM last)"};
constexpr Statement kStatements[] = {kProbe,  kFindKey, kLockIssuance, kCountIssues, kInsertKey,
                                     kLease,  kSettle,  kPruneKeys,    kPruneQuota};

// libpq's messages span lines; ours are one line each.
std::string OneLine(std::string_view text) {
    std::string line;
    bool blank = false;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space) {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    return line;
}

std::int64_t Integer(const PGresult* result, int row, int column) {
    const char* text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), value);
    return value;
}

// Hexadecimal digits (as encode(…, 'hex') writes them) into a hash.
bool ParseHex(std::string_view text, KeyHash* hash) {
    if (text.size() != 2 * hash->size()) return false;
    for (std::size_t i = 0; i < hash->size(); ++i) {
        const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, (*hash)[i], 16);
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
    }
    return true;
}

std::uint32_t Count(std::int64_t value) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX)); }

}  // namespace

// Parameters of a prepared statement: a key's hash as binary, the rest as text.
class PostgresKeyStore::Params {
public:
    Params& Hash(const KeyHash& hash) {
        return Add(std::string(reinterpret_cast<const char*>(hash.data()), hash.size()), 1);
    }
    Params& Text(std::string_view text) { return Add(std::string(text), 0); }
    Params& Integer(std::int64_t value) { return Add(std::to_string(value), 0); }

    int size() const { return static_cast<int>(values_.size()); }
    const char* const* values() const {
        pointers_.clear();
        for (const std::string& value : values_) pointers_.push_back(value.data());
        return pointers_.data();
    }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    Params& Add(std::string value, int format) {
        lengths_.push_back(static_cast<int>(value.size()));
        values_.push_back(std::move(value));
        formats_.push_back(format);
        return *this;
    }
    std::vector<std::string> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    mutable std::vector<const char*> pointers_;
};

std::unique_ptr<KeyStore> PostgresKeyStore::Open(const std::string& uri, std::string* error) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
    if (options == nullptr) {
        *error = "bad PostgreSQL URI: " + OneLine(parse_error ? parse_error : "out of memory");
        PQfreemem(parse_error);
        return nullptr;
    }
    PQconninfoFree(options);

    std::unique_ptr<PostgresKeyStore> store(new PostgresKeyStore(uri));
    if (!store->Connect(error)) return nullptr;

    // The schema, created or brought up to date once, whoever starts first;
    // a newer one is not ours to touch.
    const std::string lock = std::string("SELECT pg_advisory_lock(") + kSchemaLockId + ")";
    if (!store->RunCommand(lock.c_str(), error)) return nullptr;
    const auto unlock = [&store] {
        std::string ignored;
        store->RunCommand((std::string("SELECT pg_advisory_unlock(") + kSchemaLockId + ")").c_str(), &ignored);
    };
    PgResult version(PQexec(store->connection_.get(),
                            "CREATE TABLE IF NOT EXISTS corvane_schema (version integer NOT NULL);"
                            "SELECT max(version) FROM corvane_schema"));
    if (PQresultStatus(version.get()) != PGRES_TUPLES_OK) {
        *error = "cannot read the key store's schema version: " + OneLine(PQresultErrorMessage(version.get()));
        unlock();
        return nullptr;
    }
    const bool fresh = PQgetisnull(version.get(), 0, 0);
    const std::int64_t found = fresh ? 0 : Integer(version.get(), 0, 0);
    if (found > kSchemaVersion) {
        *error = "the key store's schema is version " + std::to_string(found) + ", newer than this server's " +
                 std::to_string(kSchemaVersion);
        unlock();
        return nullptr;
    }
    if (found < kSchemaVersion) {
        // All steps or none, with the version they reach.
        std::string steps = "BEGIN;";
        for (std::int64_t step = found; step < kSchemaVersion; ++step) steps += kMigrations[step];
        steps += fresh ? "INSERT INTO corvane_schema (version) VALUES (" : "UPDATE corvane_schema SET version = (";
        steps += std::to_string(kSchemaVersion) + "); COMMIT";
        if (!store->RunCommand(steps.c_str(), error)) {
            *error = "cannot bring the key store's schema to version " + std::to_string(kSchemaVersion) + ": " +
                     *error;
            store->RollBack();
            unlock();
            return nullptr;
        }
    }
    unlock();
    if (!store->Prepare(error)) return nullptr;
    return store;
}

std::unique_ptr<KeyStore> PostgresKeyStore::OpenAnother(std::string* error) {
    // The schema was checked by the first connection.
    std::unique_ptr<PostgresKeyStore> store(new PostgresKeyStore(uri_));
    if (!store->Connect(error) || !store->Prepare(error)) return nullptr;
    return store;
}

bool PostgresKeyStore::Connect(std::string* error) {
    std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
    std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
    // Expanded last, so that what the URI says wins.
    keywords.push_back("dbname");
    values.push_back(uri_.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        *error = "cannot connect to PostgreSQL: " +
                 OneLine(connection ? PQerrorMessage(connection.get()) : "out of memory");
        return false;
    }
    // The server's notices ("already exists, skipping") are no news to an operator.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    connection_ = std::move(connection);
    return true;
}

bool PostgresKeyStore::Prepare(std::string* error) {
    for (const Statement& statement : kStatements) {
        PgResult prepared(PQprepare(connection_.get(), statement.name, statement.sql, 0, nullptr));
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
            *error = std::string("cannot prepare ") + statement.name + ": " +
                     OneLine(PQresultErrorMessage(prepared.get()));
            connection_.reset();
            return false;
        }
    }
    return true;
}

bool PostgresKeyStore::Ready(std::string* error) {
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return true;
    connection_.reset();
    const Clock::time_point now = Clock::now();
    if (now < next_attempt_) {
        *error = last_error_;
        return false;
    }
    if (Connect(error) && Prepare(error)) {
        backoff_ = {};
        return true;
    }
    backoff_ = std::clamp<Clock::duration>(backoff_ * 2, kFirstBackoff, kLongestBackoff);
    next_attempt_ = now + backoff_;
    last_error_ = *error;
    return false;
}

PgResult PostgresKeyStore::Run(const char* statement, const Params& params, ExecStatusType expected,
                               std::string* error, std::string* sqlstate) {
    return Attempt(
        [&](PGconn* connection) {
            return PQexecPrepared(connection, statement, params.size(), params.values(), params.lengths(),
                                  params.formats(), 0);
        },
        expected, error, sqlstate);
}

bool PostgresKeyStore::RunCommand(const char* sql, std::string* error) {
    // A command's result is PGRES_COMMAND_OK, or PGRES_TUPLES_OK when it ends in a query.
    const bool query = std::string_view(sql).starts_with("SELECT");
    return Attempt([sql](PGconn* connection) { return PQexec(connection, sql); },
                   query ? PGRES_TUPLES_OK : PGRES_COMMAND_OK, error, nullptr) != nullptr;
}

PgResult PostgresKeyStore::Attempt(const std::function<PGresult*(PGconn*)>& call, ExecStatusType expected,
                                   std::string* error, std::string* sqlstate) {
    // A connection the server dropped (a restart, say) is found out by the
    // next call: outside a transaction that one is tried once more, on a new
    // connection, so a restart costs no failed request.
    for (int attempt = 0;; ++attempt) {
        if (!Ready(error)) return nullptr;
        const bool in_transaction = PQtransactionStatus(connection_.get()) != PQTRANS_IDLE;
        PgResult result(call(connection_.get()));
        if (PQresultStatus(result.get()) == expected) return result;
        *error = OneLine(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_.get()));
        if (sqlstate != nullptr) {
            const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            *sqlstate = state ? state : "";
        }
        if (attempt > 0 || in_transaction || PQstatus(connection_.get()) == CONNECTION_OK) return nullptr;
        connection_.reset();
        next_attempt_ = {};
    }
}

void PostgresKeyStore::RollBack() {
    std::string ignored;
    if (connection_ && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) RunCommand("ROLLBACK", &ignored);
}

bool PostgresKeyStore::Probe(std::string* error) {
    return Run(kProbe.name, Params(), PGRES_TUPLES_OK, error) != nullptr;
}

StoreAnswer PostgresKeyStore::FindKey(const KeyHash& hash, std::string* error) {
    PgResult result = Run(kFindKey.name, Params().Hash(hash), PGRES_TUPLES_OK, error);
    if (!result) return StoreAnswer::kFailed;
    return PQntuples(result.get()) > 0 ? StoreAnswer::kYes : StoreAnswer::kNo;
}

StoreAnswer PostgresKeyStore::InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                                        std::string* error) {
    // The counts and the insert under the issuance lock, held to the commit:
    // two instances issuing at once take turns.
    if (!RunCommand("BEGIN", error)) return StoreAnswer::kFailed;
    const auto fail = [this] {
        RollBack();
        return StoreAnswer::kFailed;
    };
    if (!Run(kLockIssuance.name, Params(), PGRES_TUPLES_OK, error)) return fail();
    PgResult counted = Run(kCountIssues.name,
                           Params().Text(request.client).Text(request.network).Integer(request.window_start_ms),
                           PGRES_TUPLES_OK, error);
    if (!counted) return fail();
    IssueCounts counts;
    int column = 0;
    for (IssueWindow* window : counts.InOrder()) {
        window->count = Count(Integer(counted.get(), 0, column++));
        window->oldest_issued_at_ms = Integer(counted.get(), 0, column++);
    }
    if (!HasRoom(request, counts, window)) {
        RollBack();
        return StoreAnswer::kNo;
    }
    if (!Run(kInsertKey.name,
             Params().Hash(hash).Integer(request.issued_at_ms).Text(request.client).Text(request.network),
             PGRES_COMMAND_OK, error)) {
        return fail();
    }
    // Committed (and, with PostgreSQL's default synchronous_commit, flushed) when this returns.
    if (!RunCommand("COMMIT", error)) return fail();
    return StoreAnswer::kYes;
}

StoreAnswer PostgresKeyStore::LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted,
                                         std::uint32_t quota, Lease* lease, std::string* error) {
    std::string sqlstate;
    // A quota beyond PostgreSQL's integer is capped; no day holds that many lookups.
    const std::int64_t cap = std::min<std::int64_t>(quota, INT32_MAX);
    PgResult result = Run(kLease.name,
                          Params().Hash(hash).Integer(day).Integer(std::min<std::int64_t>(wanted, cap)).Integer(cap),
                          PGRES_TUPLES_OK, error, &sqlstate);
    if (!result) return sqlstate == kForeignKeyViolation ? StoreAnswer::kNo : StoreAnswer::kFailed;
    lease->day = Integer(result.get(), 0, 0);
    lease->granted = Count(Integer(result.get(), 0, 1));
    lease->leased_total = Count(Integer(result.get(), 0, 2));
    return StoreAnswer::kYes;
}

bool PostgresKeyStore::Settle(const std::vector<Settlement>& rows, std::string* error) {
    if (!RunCommand("BEGIN", error)) return false;
    for (const Settlement& row : rows) {
        const Params params =
            Params().Hash(row.hash).Integer(row.day).Integer(row.used).Integer(row.returned).Integer(row.refunded);
        if (!Run(kSettle.name, params, PGRES_COMMAND_OK, error)) {
            RollBack();
            return false;
        }
    }
    if (RunCommand("COMMIT", error)) return true;
    RollBack();
    return false;
}

bool PostgresKeyStore::PruneStep(const char* statement, const Params& params, std::uint32_t batch,
                                 PruneCursor* cursor, std::uint64_t* deleted, std::string* error) {
    PgResult result = Run(statement, params, PGRES_TUPLES_OK, error);
    if (!result) return false;
    const std::int64_t looked_at = Integer(result.get(), 0, 0);
    *deleted += static_cast<std::uint64_t>(Integer(result.get(), 0, 1));
    if (looked_at > 0) {
        cursor->after = Integer(result.get(), 0, 2);
        if (!ParseHex(std::string_view(PQgetvalue(result.get(), 0, 3), PQgetlength(result.get(), 0, 3)),
                      &cursor->after_hash)) {
            *error = "the store answered a pruning step with a malformed hash";
            return false;
        }
    }
    cursor->done = looked_at < batch;
    return true;
}

bool PostgresKeyStore::PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                                 PruneCursor* cursor, std::uint64_t* deleted, std::string* error) {
    return PruneStep(kPruneKeys.name,
                     Params()
                         .Integer(issued_before_ms)
                         .Integer(cursor->after)
                         .Hash(cursor->after_hash)
                         .Integer(batch)
                         .Integer(used_since_day),
                     batch, cursor, deleted, error);
}

bool PostgresKeyStore::PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor,
                                  std::uint64_t* deleted, std::string* error) {
    // A day beyond PostgreSQL's integer is no day of ours; capped, it prunes as far as there are rows.
    const std::int64_t day = std::clamp<std::int64_t>(before_day, INT32_MIN, INT32_MAX);
    return PruneStep(kPruneQuota.name,
                     Params().Integer(day).Integer(cursor->after).Hash(cursor->after_hash).Integer(batch), batch,
                     cursor, deleted, error);
}

}  // namespace corvane::keys
