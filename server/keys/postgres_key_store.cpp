#include "keys/postgres_key_store.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include "keys/postgres_schema.h"

namespace corvane::keys {
namespace {

// Retries of a lost connection: from the first to the longest wait between tries.
// The longest is short enough that a store back again is found within a
// couple of seconds.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{2000};
constexpr std::string_view kForeignKeyViolation = "23503";
// A lock wait or a statement that outlasted the session's timeouts.
constexpr std::string_view kLockNotAvailable = "55P03";
constexpr std::string_view kQueryCanceled = "57014";
// Creating or migrating the schema (an index over a big table, another
// instance's migration waited for) may take long; it happens at start only.
constexpr std::chrono::minutes kSchemaTimeout{10};
// Lock waits get this part of the timeout: a row or the issuance lock held
// elsewhere fails the one call soon, rather than holding its worker.
constexpr int kLockWaitDivisor = 10;

// Connection settings the URI may override: a dead peer is noticed within
// seconds, not at the kernel's TCP timeout (unacknowledged data: 10 s; an
// idle connection: 5 + 3 × 2 s), and the server names us in pg_stat_activity.
// The connection attempt itself is bounded by the store's timeout.
constexpr const char* kDefaultKeywords[] = {"tcp_user_timeout", "keepalives_idle", "keepalives_interval",
                                            "keepalives_count", "application_name"};
constexpr const char* kDefaultValues[] = {"10000", "5", "2", "3", "corvane-server"};

struct Statement {
    const char* name;
    const char* sql;
};

constexpr Statement kProbe{"probe", "SELECT 1"};
constexpr Statement kFindKey{"find_key",
                             "SELECT revoked_at_ms IS NOT NULL, quota, revision FROM corvane_keys WHERE hash = $1"};
// One lock for all issuance, held to the commit: the global limit makes every
// issuance depend on every other, so instances take turns. A turn is one
// commit (milliseconds), and the limits allow a few thousand an hour.
constexpr Statement kLockIssuance{"lock_issuance", "SELECT pg_advisory_xact_lock(7281940714)"};
// One round trip for the three limits, each count on its own index.
constexpr Statement kCountIssues{
    "count_issues",
    "SELECT c.n, COALESCE(c.oldest, 0), n.n, COALESCE(n.oldest, 0), g.n, COALESCE(g.oldest, 0) FROM "
    "(SELECT count(*) AS n, min(issued_at_ms) AS oldest FROM corvane_keys "
    "WHERE client = $1 AND issued_at_ms > $3 AND issued_at_ms <= $4) c, "
    "(SELECT count(*) AS n, min(issued_at_ms) AS oldest FROM corvane_keys "
    "WHERE network = $2 AND issued_at_ms > $3 AND issued_at_ms <= $4) n, "
    "(SELECT count(*) AS n, min(issued_at_ms) AS oldest FROM corvane_keys "
    "WHERE issued_at_ms > $3 AND issued_at_ms <= $4 AND client <> '') g"};
constexpr Statement kInsertKey{
    "insert_key", "INSERT INTO corvane_keys (hash, issued_at_ms, client, network) VALUES ($1, $2, $3, $4)"};
// The lease: one statement, so two instances asking at once both see the
// other's grant. SET expressions read the row as it was before the update.
// The day charged is the later of the one asked for and the key's latest
// stored day up to kDaysAheadHonoured after it, so a clock set back never
// reopens a day gone by. (An instance whose clock is behind may still take
// one lease of its own day while another instance's first lease of the next
// day is not yet committed: the same as a clock behind would do with nobody
// ahead of it.) The key's own quota replaces $4, a revoked key leases
// nothing, and the key's terms come back with the lease; no row: no such key.
constexpr Statement kLease{"lease",
                           "WITH k AS (SELECT hash, revoked_at_ms IS NOT NULL AS revoked, quota, revision, "
                           "COALESCE(quota, $4::integer) AS allowed FROM corvane_keys WHERE hash = $1::bytea), "
                           "l AS (INSERT INTO corvane_quota AS q (hash, day, leased, last_grant) "
                           "SELECT k.hash, GREATEST($2::integer, COALESCE((SELECT max(day) FROM corvane_quota "
                           "WHERE hash = $1::bytea AND day <= $2::integer + 1), $2::integer)), "
                           "LEAST($3::integer, k.allowed), LEAST($3::integer, k.allowed) FROM k WHERE NOT k.revoked "
                           "ON CONFLICT (hash, day) DO UPDATE SET "
                           "leased = q.leased + GREATEST(0, LEAST($3::integer, (SELECT allowed FROM k) - q.leased)), "
                           "last_grant = GREATEST(0, LEAST($3::integer, (SELECT allowed FROM k) - q.leased)) "
                           "RETURNING day, last_grant, leased) "
                           "SELECT COALESCE(l.day, $2::integer), COALESCE(l.last_grant, 0), COALESCE(l.leased, 0), "
                           "k.revoked, k.quota, k.revision FROM k LEFT JOIN l ON true"};
// A settlement batch in one statement, applied once: the batch's name goes
// in with it, and a batch whose name is there already applies nothing.
// Rows another session holds locked are skipped (SKIP LOCKED) and named in
// the batch's record, so a send of the batch again learns them too; rows of
// keys no longer there have nothing to settle. Columns: 1 when applied now,
// the deferred positions (1-based), rows updated.
constexpr Statement kSettle{
    "settle",
    "WITH b AS MATERIALIZED (SELECT * FROM unnest($3::bytea[], $4::integer[], $5::integer[], $6::integer[], "
    "$7::integer[]) WITH ORDINALITY AS b(hash, day, used, returned, refunded, n)), "
    "free AS MATERIALIZED (SELECT q.hash, q.day FROM corvane_quota q JOIN b ON q.hash = b.hash AND q.day = b.day "
    "FOR UPDATE OF q SKIP LOCKED), "
    "mark AS (INSERT INTO corvane_settlements (instance, sequence, settled_at, deferred) "
    "SELECT $1, $2, now(), COALESCE(array_agg(b.n::integer ORDER BY b.n), '{}') FROM b "
    "WHERE EXISTS (SELECT 1 FROM corvane_quota q WHERE q.hash = b.hash AND q.day = b.day) "
    "AND NOT EXISTS (SELECT 1 FROM free f WHERE f.hash = b.hash AND f.day = b.day) "
    "ON CONFLICT DO NOTHING RETURNING deferred), "
    "applied AS (UPDATE corvane_quota q SET used = q.used + b.used - b.refunded, "
    "leased = GREATEST(0, q.leased - b.returned) FROM b JOIN free f ON f.hash = b.hash AND f.day = b.day "
    "WHERE q.hash = b.hash AND q.day = b.day AND EXISTS (SELECT 1 FROM mark) RETURNING 1) "
    "SELECT (SELECT count(*) FROM mark), (SELECT deferred FROM mark), (SELECT count(*) FROM applied)"};
// A batch found applied already: which of its rows it left for later.
constexpr Statement kSettled{"settled",
                             "SELECT deferred FROM corvane_settlements WHERE instance = $1 AND sequence = $2"};
// Batch names are kept a day: an instance stops sending a batch again long before.
constexpr Statement kPruneSettlements{"prune_settlements",
                                      "DELETE FROM corvane_settlements WHERE settled_at < now() - interval '1 day'"};
// A pruning step: the batch after the cursor, the rows of it that are to go
// deleted in the same statement (their condition checked again as they go),
// and where the batch ended. Always one row; the last columns are null for an
// empty batch.
constexpr Statement kPruneKeys{
    "prune_keys",
    "WITH batch AS (SELECT hash, issued_at_ms FROM corvane_keys "
    "WHERE issued_at_ms < $1 AND (issued_at_ms, hash) > ($2::bigint, $3) ORDER BY issued_at_ms, hash LIMIT $4), "
    "gone AS (DELETE FROM corvane_keys k USING batch b WHERE k.hash = b.hash "
    "AND COALESCE(k.changed_at_ms, 0) < $1 AND NOT EXISTS "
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
// The change log: its latest entry, and the entries after one with their keys' terms now.
constexpr Statement kLatestChange{"latest_change", "SELECT COALESCE(max(id), 0) FROM corvane_audit"};
constexpr Statement kReadChanges{
    "read_changes",
    "SELECT a.id, encode(a.hash, 'hex'), a.action, k.hash IS NOT NULL, k.revoked_at_ms IS NOT NULL, k.quota, "
    "k.revision FROM corvane_audit a LEFT JOIN corvane_keys k ON k.hash = a.hash "
    "WHERE a.id > $1 ORDER BY a.id LIMIT $2"};
constexpr Statement kStatements[] = {kProbe,   kFindKey,   kLockIssuance, kCountIssues,      kInsertKey, kLease,
                                     kSettle,  kSettled,   kPruneKeys,    kPruneSettlements, kPruneQuota,
                                     kLatestChange, kReadChanges};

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

// How a call failed: on a connection that still answers, a timeout is the call's alone.
StoreAnswer Failure(std::string_view sqlstate) {
    return sqlstate == kLockNotAvailable || sqlstate == kQueryCanceled ? StoreAnswer::kBusy : StoreAnswer::kFailed;
}

std::uint32_t Count(std::int64_t value) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX)); }


// A text array of integers, as PostgreSQL writes and reads it.
template <typename Field>
std::string IntegerArray(const std::vector<Settlement>& rows, Field field) {
    std::string text = "{";
    for (const Settlement& row : rows) {
        if (text.size() > 1) text += ',';
        text += std::to_string(field(row));
    }
    return text + "}";
}

// A text array of the rows' hashes (bytea in hex: {"\\x0a1b…",…}).
std::string HashArray(const std::vector<Settlement>& rows) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "{";
    for (const Settlement& row : rows) {
        if (text.size() > 1) text += ',';
        text += "\"\\\\x";
        for (const std::uint8_t byte : row.hash) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 15];
        }
        text += '"';
    }
    return text + "}";
}

// An integer[] as the server writes it ("{3,7}") into 0-based positions;
// false when it is not one.
bool ParsePositions(std::string_view text, std::size_t rows, std::vector<std::size_t>* positions) {
    positions->clear();
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, text.size() - 2);
    while (!text.empty()) {
        std::size_t position = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), position);
        if (ec != std::errc() || position < 1 || position > rows) return false;
        positions->push_back(position - 1);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    }
    return true;
}

// The session settings the service relies on: no statement, lock wait or
// open transaction of its own outlasts what it waits for, so a client that
// gave up (or froze, or lost its network) leaves no lock behind for long.
std::string SessionOptions(std::chrono::milliseconds timeout) {
    const auto ms = [](std::chrono::milliseconds value) { return std::to_string(value.count()); };
    const auto lock = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), timeout / kLockWaitDivisor);
    return "-c statement_timeout=" + ms(timeout) + " -c lock_timeout=" + ms(lock) +
           " -c idle_in_transaction_session_timeout=" + ms(timeout);
}

// A key's terms from three columns from `column` on: revoked, quota, revision.
KeyTerms ReadTerms(const PGresult* result, int row, int column) {
    KeyTerms terms;
    terms.revoked = *PQgetvalue(result, row, column) == 't';
    if (!PQgetisnull(result, row, column + 1)) terms.quota = Count(Integer(result, row, column + 1));
    terms.revision = Integer(result, row, column + 2);
    return terms;
}

}  // namespace

// Parameters of a prepared statement: a key's hash as binary, the rest as text.
class PostgresKeyStore::Params {
public:
    Params& Hash(const KeyHash& hash) { return Bytes(hash.data(), hash.size()); }
    Params& Bytes(const std::uint8_t* bytes, std::size_t size) {
        return Add(std::string(reinterpret_cast<const char*>(bytes), size), 1);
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

std::unique_ptr<KeyStore> PostgresKeyStore::Open(const std::string& uri, std::chrono::milliseconds timeout,
                                                 std::string* error) {
    char* parse_error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
    if (parsed == nullptr) {
        *error = "bad PostgreSQL URI: " + OneLine(parse_error ? parse_error : "out of memory");
        PQfreemem(parse_error);
        return nullptr;
    }
    auto setup = std::make_shared<Setup>();
    setup->uri = uri;
    setup->timeout = timeout;
    setup->options = SessionOptions(timeout);
    // The URI's own settings after ours: of two, the server takes the last.
    for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == "options" && option->val != nullptr) {
            setup->options += std::string(" ") + option->val;
        }
    }
    PQconninfoFree(parsed);

    std::unique_ptr<PostgresKeyStore> store(new PostgresKeyStore(std::move(setup)));
    if (!store->Connect(store->Deadline(), error)) return nullptr;

    // The schema, created or brought up to date once, whoever starts first;
    // a newer one is not ours to touch. This may wait for another instance's
    // migration, and a migration may take long: only here, the session's
    // own limits are lifted (RESET brings back those it started with).
    const auto deadline = Clock::now() + kSchemaTimeout;
    const std::string lock = std::string("SET statement_timeout = 0; SET lock_timeout = 0; SELECT pg_advisory_lock(") +
                             kSchemaLockId + ")";
    if (!store->RunSql(lock.c_str(), PGRES_TUPLES_OK, deadline, error)) return nullptr;
    const auto unlock = [&store, deadline] {
        std::string ignored;
        store->RunSql((std::string("SELECT pg_advisory_unlock(") + kSchemaLockId + "); RESET statement_timeout; "
                       "RESET lock_timeout").c_str(),
                      PGRES_COMMAND_OK, deadline, &ignored);
    };
    PgResult version = store->RunSql(kReadSchemaVersion, PGRES_TUPLES_OK, deadline, error);
    if (!version) {
        *error = "cannot read the key store's schema version: " + *error;
        unlock();
        return nullptr;
    }
    std::string steps;
    if (!SchemaUpgrade(version.get(), &steps, error)) {
        unlock();
        return nullptr;
    }
    if (!steps.empty() && !store->RunCommand(steps.c_str(), deadline, error)) {
        *error = SchemaUpgradeFailed(*error);
        store->RollBack(deadline);
        unlock();
        return nullptr;
    }
    unlock();
    if (!store->Prepare(store->Deadline(), error)) return nullptr;
    return store;
}

std::unique_ptr<KeyStore> PostgresKeyStore::OpenAnother(std::string* error) {
    // The schema was checked by the first connection.
    std::unique_ptr<PostgresKeyStore> store(new PostgresKeyStore(setup_));
    const auto deadline = Deadline();
    if (!store->Connect(deadline, error) || !store->Prepare(deadline, error)) return nullptr;
    return store;
}

void PostgresKeyStore::FinishBy(Clock::time_point deadline) {
    setup_->finish_by = deadline.time_since_epoch().count();
}

PostgresKeyStore::Clock::time_point PostgresKeyStore::Deadline() const {
    const Clock::time_point finish_by{Clock::duration(setup_->finish_by.load())};
    return std::min(Clock::now() + setup_->timeout, finish_by);
}

namespace {

// Waits until the socket is ready for `events` or the deadline passes; false then.
bool WaitFor(int socket, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{socket, events, 0};
        const int ready = poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

std::string NoAnswer(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point deadline) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started).count();
    return "no answer from PostgreSQL within " + std::to_string(std::max<std::int64_t>(0, waited)) + " ms";
}

}  // namespace

bool PostgresKeyStore::Connect(Clock::time_point deadline, std::string* error) {
    const auto started = Clock::now();
    listening_ = nullptr;
    std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
    std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
    // Expanded after the defaults, so that what the URI says wins; the
    // options after it, holding the URI's own after ours.
    keywords.push_back("dbname");
    values.push_back(setup_->uri.c_str());
    keywords.push_back("options");
    values.push_back(setup_->options.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // Started and polled rather than waited for: the attempt ends by the
    // deadline, whatever the host does (a SYN unanswered, a server that accepts and says nothing).
    PgConnection connection(PQconnectStartParams(keywords.data(), values.data(), 1));
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (connection && PQstatus(connection.get()) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (!WaitFor(PQsocket(connection.get()), events, deadline)) {
            *error = "cannot connect to PostgreSQL: " + NoAnswer(started, deadline);
            return false;
        }
        state = PQconnectPoll(connection.get());
    }
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        *error = "cannot connect to PostgreSQL: " +
                 OneLine(connection ? PQerrorMessage(connection.get()) : "out of memory");
        return false;
    }
    // The server's notices ("already exists, skipping") are no news to an operator.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(connection.get(), 1) != 0) {
        *error = "cannot connect to PostgreSQL: " + OneLine(PQerrorMessage(connection.get()));
        return false;
    }
    connection_ = std::move(connection);
    return true;
}

bool PostgresKeyStore::Prepare(Clock::time_point deadline, std::string* error) {
    for (const Statement& statement : kStatements) {
        PgResult prepared = Exchange(
            [&statement](PGconn* connection) {
                return PQsendPrepare(connection, statement.name, statement.sql, 0, nullptr);
            },
            deadline, error);
        if (prepared && PQresultStatus(prepared.get()) == PGRES_COMMAND_OK) continue;
        if (prepared) *error = OneLine(PQresultErrorMessage(prepared.get()));
        *error = std::string("cannot prepare ") + statement.name + ": " + *error;
        connection_.reset();
        return false;
    }
    return true;
}

bool PostgresKeyStore::Ready(Clock::time_point deadline, std::string* error) {
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return true;
    connection_.reset();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
        *error = "no time left to reach PostgreSQL (stopping)";
        return false;
    }
    if (now < next_attempt_) {
        *error = last_error_;
        return false;
    }
    if (Connect(deadline, error) && Prepare(deadline, error)) {
        backoff_ = {};
        return true;
    }
    backoff_ = std::clamp<Clock::duration>(backoff_ * 2, kFirstBackoff, kLongestBackoff);
    next_attempt_ = Clock::now() + backoff_;
    last_error_ = *error;
    return false;
}

PgResult PostgresKeyStore::Exchange(const Send& send, Clock::time_point deadline, std::string* error) {
    PGconn* connection = connection_.get();
    const auto started = Clock::now();
    const auto lost = [&] {
        *error = OneLine(PQerrorMessage(connection));
        if (error->empty()) *error = "the connection to PostgreSQL was lost";
        connection_.reset();
        return nullptr;
    };
    const auto timed_out = [&] {
        *error = NoAnswer(started, deadline);
        connection_.reset();
        return nullptr;
    };
    if (send(connection) == 0) return lost();
    const int socket = PQsocket(connection);
    // What did not fit in the socket's buffer goes out as it drains.
    for (int flushed; (flushed = PQflush(connection)) != 0;) {
        if (flushed < 0) return lost();
        if (!WaitFor(socket, POLLOUT | POLLIN, deadline)) return timed_out();
        if (PQconsumeInput(connection) == 0) return lost();
    }
    PgResult kept;
    while (true) {
        while (PQisBusy(connection) != 0) {
            if (!WaitFor(socket, POLLIN, deadline)) return timed_out();
            if (PQconsumeInput(connection) == 0) return lost();
        }
        PgResult result(PQgetResult(connection));
        if (!result) break;
        // The first error stands for the rest (a failed command aborts those after it).
        const ExecStatusType status = kept ? PQresultStatus(kept.get()) : PGRES_COMMAND_OK;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) kept = std::move(result);
    }
    // An error libpq made up for a connection that broke comes as a result too.
    if (PQstatus(connection) != CONNECTION_OK) {
        if (kept) *error = OneLine(PQresultErrorMessage(kept.get()));
        if (error->empty()) *error = "the connection to PostgreSQL was lost";
        connection_.reset();
        return nullptr;
    }
    if (!kept) *error = "PostgreSQL sent no result";
    return kept;
}

PgResult PostgresKeyStore::Run(const char* statement, const Params& params, ExecStatusType expected,
                               Clock::time_point deadline, std::string* error, std::string* sqlstate,
                               bool* in_doubt) {
    return Attempt(
        [&](PGconn* connection) {
            return PQsendQueryPrepared(connection, statement, params.size(), params.values(), params.lengths(),
                                       params.formats(), 0);
        },
        expected, deadline, error, sqlstate, in_doubt);
}

PgResult PostgresKeyStore::RunSql(const char* sql, ExecStatusType expected, Clock::time_point deadline,
                                  std::string* error) {
    return Attempt([sql](PGconn* connection) { return PQsendQuery(connection, sql); }, expected, deadline, error,
                   nullptr, nullptr);
}

bool PostgresKeyStore::RunCommand(const char* sql, Clock::time_point deadline, std::string* error) {
    return RunSql(sql, PGRES_COMMAND_OK, deadline, error) != nullptr;
}

PgResult PostgresKeyStore::Attempt(const Send& send, ExecStatusType expected, Clock::time_point deadline,
                                   std::string* error, std::string* sqlstate, bool* in_doubt) {
    // A connection the server dropped (a restart, say) is found out by the
    // next call: outside a transaction that one is tried once more, on a new
    // connection, so a restart costs no failed request. (A call whose answer
    // was lost may so run twice: the statements sent this way are reads, a
    // lease, which strands its first grant at worst, and named settlements.)
    for (int attempt = 0;; ++attempt) {
        if (!Ready(deadline, error)) return nullptr;
        const bool in_transaction = PQtransactionStatus(connection_.get()) != PQTRANS_IDLE;
        PgResult result = Exchange(send, deadline, error);
        if (!connection_) {
            // Sent, and no answer came back: done or not, no one can say here.
            if (in_doubt != nullptr) *in_doubt = true;
            if (sqlstate != nullptr) sqlstate->clear();
            if (attempt > 0 || in_transaction || Clock::now() >= deadline) return nullptr;
            next_attempt_ = {};
            continue;
        }
        if (result && PQresultStatus(result.get()) == expected) return result;
        if (result) *error = OneLine(PQresultErrorMessage(result.get()));
        if (sqlstate != nullptr) {
            const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            *sqlstate = state ? state : "";
        }
        return nullptr;
    }
}

void PostgresKeyStore::RollBack(Clock::time_point deadline) {
    std::string ignored;
    if (connection_ && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
        RunCommand("ROLLBACK", deadline, &ignored);
    }
}

bool PostgresKeyStore::Probe(std::string* error) {
    return Run(kProbe.name, Params(), PGRES_TUPLES_OK, Deadline(), error) != nullptr;
}

StoreAnswer PostgresKeyStore::FindKey(const KeyHash& hash, KeyTerms* terms, std::string* error) {
    PgResult result = Run(kFindKey.name, Params().Hash(hash), PGRES_TUPLES_OK, Deadline(), error);
    if (!result) return StoreAnswer::kFailed;
    if (PQntuples(result.get()) == 0) return StoreAnswer::kNo;
    *terms = ReadTerms(result.get(), 0, 0);
    return StoreAnswer::kYes;
}

StoreAnswer PostgresKeyStore::InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                                        std::string* error) {
    // The counts and the insert under the issuance lock, held to the commit:
    // two instances issuing at once take turns. A commit whose answer is
    // lost fails the issuance: the key is never shown, whether stored or not.
    const auto deadline = Deadline();
    if (!RunCommand("BEGIN", deadline, error)) return StoreAnswer::kFailed;
    const auto fail = [this, deadline] {
        RollBack(deadline);
        return StoreAnswer::kFailed;
    };
    std::string sqlstate;
    if (!Run(kLockIssuance.name, Params(), PGRES_TUPLES_OK, deadline, error, &sqlstate)) {
        fail();
        return Failure(sqlstate);
    }
    PgResult counted = Run(kCountIssues.name,
                           Params().Text(request.client).Text(request.network).Integer(request.window_start_ms).Integer(request.window_end_ms),
                           PGRES_TUPLES_OK, deadline, error);
    if (!counted) return fail();
    IssueCounts counts;
    int column = 0;
    for (IssueWindow* window : counts.InOrder()) {
        window->count = Count(Integer(counted.get(), 0, column++));
        window->oldest_issued_at_ms = Integer(counted.get(), 0, column++);
    }
    if (!HasRoom(request, counts, window)) {
        RollBack(deadline);
        return StoreAnswer::kNo;
    }
    if (!Run(kInsertKey.name,
             Params().Hash(hash).Integer(request.issued_at_ms).Text(request.client).Text(request.network),
             PGRES_COMMAND_OK, deadline, error)) {
        return fail();
    }
    // Committed (and, with PostgreSQL's default synchronous_commit, flushed) when this returns.
    if (!RunCommand("COMMIT", deadline, error)) return fail();
    return StoreAnswer::kYes;
}

StoreAnswer PostgresKeyStore::LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted,
                                         std::uint32_t quota, Lease* lease, std::string* error) {
    std::string sqlstate;
    // A quota beyond PostgreSQL's integer is capped; no day holds that many lookups.
    const std::int64_t cap = std::min<std::int64_t>(quota, INT32_MAX);
    PgResult result = Run(kLease.name,
                          Params().Hash(hash).Integer(day).Integer(std::min<std::int64_t>(wanted, cap)).Integer(cap),
                          PGRES_TUPLES_OK, Deadline(), error, &sqlstate);
    // A key pruned between the statement's read and its insert fails the foreign key.
    if (!result) return sqlstate == kForeignKeyViolation ? StoreAnswer::kNo : Failure(sqlstate);
    if (PQntuples(result.get()) == 0) return StoreAnswer::kNo;
    lease->day = Integer(result.get(), 0, 0);
    lease->granted = Count(Integer(result.get(), 0, 1));
    lease->leased_total = Count(Integer(result.get(), 0, 2));
    lease->terms = ReadTerms(result.get(), 0, 3);
    return StoreAnswer::kYes;
}

SettleOutcome PostgresKeyStore::Settle(const SettlementBatch& batch, std::vector<std::size_t>* deferred,
                                       std::string* error) {
    deferred->clear();
    if (batch.rows.empty()) return SettleOutcome::kSettled;
    const auto deadline = Deadline();
    const auto name = [&batch] {
        return Params().Bytes(batch.instance.data(), batch.instance.size()).Integer(batch.sequence);
    };
    Params params = name();
    params.Text(HashArray(batch.rows))
        .Text(IntegerArray(batch.rows, [](const Settlement& row) { return row.day; }))
        .Text(IntegerArray(batch.rows, [](const Settlement& row) { return row.used; }))
        .Text(IntegerArray(batch.rows, [](const Settlement& row) { return row.returned; }))
        .Text(IntegerArray(batch.rows, [](const Settlement& row) { return row.refunded; }));
    bool in_doubt = false;
    PgResult result = Run(kSettle.name, params, PGRES_TUPLES_OK, deadline, error, nullptr, &in_doubt);
    if (!result) return in_doubt ? SettleOutcome::kInDoubt : SettleOutcome::kNotSettled;
    const bool applied_now = Integer(result.get(), 0, 0) > 0;
    if (!applied_now) {
        // Sent before, and applied then: what that send left for later is on record.
        result = Run(kSettled.name, name(), PGRES_TUPLES_OK, deadline, error);
        if (!result) return SettleOutcome::kInDoubt;
        if (PQntuples(result.get()) == 0) {
            // Its record outlived: too old to tell; nothing is sent twice.
            return SettleOutcome::kSettled;
        }
    }
    const int column = applied_now ? 1 : 0;
    if (!ParsePositions(std::string_view(PQgetvalue(result.get(), 0, column), PQgetlength(result.get(), 0, column)),
                        batch.rows.size(), deferred)) {
        *error = "the store answered a settlement with malformed positions";
        deferred->clear();
    }
    return SettleOutcome::kSettled;
}

bool PostgresKeyStore::PruneStep(const char* statement, const Params& params, std::uint32_t batch,
                                 PruneCursor* cursor, std::uint64_t* deleted, std::string* error) {
    PgResult result = Run(statement, params, PGRES_TUPLES_OK, Deadline(), error);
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
    // A pass over the usage starts by letting go of old settlement names.
    if (cursor->after == INT64_MIN && !Run(kPruneSettlements.name, Params(), PGRES_COMMAND_OK, Deadline(), error)) {
        return false;
    }
    return PruneStep(kPruneQuota.name,
                     Params().Integer(day).Integer(cursor->after).Hash(cursor->after_hash).Integer(batch), batch,
                     cursor, deleted, error);
}

bool PostgresKeyStore::LatestChange(std::int64_t* id, std::string* error) {
    PgResult result = Run(kLatestChange.name, Params(), PGRES_TUPLES_OK, Deadline(), error);
    if (!result) return false;
    *id = Integer(result.get(), 0, 0);
    return true;
}

bool PostgresKeyStore::ReadChanges(std::int64_t after, std::vector<KeyChange>* changes, std::string* error) {
    PgResult result = Run(kReadChanges.name, Params().Integer(after).Integer(kChangeBatch), PGRES_TUPLES_OK,
                          Deadline(), error);
    if (!result) return false;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        KeyChange change;
        change.id = Integer(result.get(), row, 0);
        change.action = PQgetvalue(result.get(), row, 2);
        const std::string_view hex(PQgetvalue(result.get(), row, 1), PQgetlength(result.get(), row, 1));
        change.exists = ParseHex(hex, &change.hash) && *PQgetvalue(result.get(), row, 3) == 't';
        if (change.exists) change.terms = ReadTerms(result.get(), row, 4);
        changes->push_back(std::move(change));
    }
    return true;
}

void PostgresKeyStore::WaitForChanges(std::chrono::milliseconds timeout, int wake_fd) {
    pollfd waits[2] = {{wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    std::string error;
    // A new connection listens first, and the caller reads the log after
    // that: a change committed in between is both read and announced, never neither.
    if (connection_ != nullptr && listening_ != connection_.get()) {
        const std::string listen = std::string("LISTEN ") + kChangeChannel;
        if (RunCommand(listen.c_str(), Deadline(), &error)) {
            listening_ = connection_.get();
            return;
        }
    }
    if (connection_ != nullptr && listening_ == connection_.get()) {
        // Announcements that came in during the last statement are queued already.
        bool queued = false;
        while (PGnotify* notification = PQnotifies(connection_.get())) {
            PQfreemem(notification);
            queued = true;
        }
        if (queued) return;
        waits[1].fd = PQsocket(connection_.get());
    }
    if (::poll(waits, waits[1].fd >= 0 ? 2 : 1, static_cast<int>(timeout.count())) <= 0) return;
    if (waits[1].revents != 0) {
        // Whatever came, the caller reads the log: the notifications only say when.
        if (PQconsumeInput(connection_.get()) == 0) listening_ = nullptr;
        while (PGnotify* notification = PQnotifies(connection_.get())) PQfreemem(notification);
    }
}

}  // namespace corvane::keys
