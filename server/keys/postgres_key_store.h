// The shared key store: a PostgreSQL database that any number of instances
// use at once, one connection per worker. Leases are single atomic statements,
// the issuance limits are counted under an advisory lock, settlements are
// named so that one sent twice applies once, and a lost connection is retried
// with a bounded back-off rather than on every call. Every call ends within
// the store's timeout, answered or not: libpq is driven without blocking and
// the session's own timeouts let the server drop what the client gave up on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "keys/key_store.h"
#include "keys/postgres_handle.h"

namespace corvane::keys {

class PostgresKeyStore final : public KeyStore {
public:
    // Connects to a libpq connection URI and creates or checks the schema;
    // nullptr with a one-line *error (naming the host) when it cannot.
    // `timeout` bounds each operation (a connection, a lease, a settlement,
    // an issuance) and sets the session's statement_timeout and
    // idle_in_transaction_session_timeout (lock_timeout: a tenth of it); the
    // URI's own "options" come after these and win.
    static std::unique_ptr<KeyStore> Open(const std::string& uri, std::chrono::milliseconds timeout,
                                          std::string* error);

    bool Shared() const override { return true; }
    std::unique_ptr<KeyStore> OpenAnother(std::string* error) override;
    bool Probe(std::string* error) override;
    void FinishBy(std::chrono::steady_clock::time_point deadline) override;
    StoreAnswer FindKey(const KeyHash& hash, KeyTerms* terms, std::string* error) override;
    StoreAnswer InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                          std::string* error) override;
    StoreAnswer LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted, std::uint32_t quota,
                           Lease* lease, std::string* error) override;
    SettleOutcome Settle(const SettlementBatch& batch, std::vector<std::size_t>* deferred,
                         std::string* error) override;
    bool PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                   PruneCursor* cursor, std::uint64_t* deleted, std::string* error) override;
    bool PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor, std::uint64_t* deleted,
                    std::string* error) override;
    bool LatestChange(std::int64_t* id, std::string* error) override;
    bool ReadChanges(std::int64_t after, std::vector<KeyChange>* changes, std::string* error) override;
    void WaitForChanges(std::chrono::milliseconds timeout, int wake_fd) override;

private:
    using Clock = std::chrono::steady_clock;
    class Params;
    // Sends a command on the connection (PQsendQuery and the like); 0 on failure.
    using Send = std::function<int(PGconn*)>;

    // What the connections opened from one Open share.
    struct Setup {
        std::string uri;
        std::string options;  // the session settings, ours then the URI's
        std::chrono::milliseconds timeout;
        std::atomic<Clock::rep> finish_by{Clock::time_point::max().time_since_epoch().count()};
    };

    explicit PostgresKeyStore(std::shared_ptr<Setup> setup) : setup_(std::move(setup)) {}

    // When an operation starting now must end: the timeout, or sooner at shutdown.
    Clock::time_point Deadline() const;
    bool Connect(Clock::time_point deadline, std::string* error);
    bool Prepare(Clock::time_point deadline, std::string* error);
    // Connected, or connected again when the back-off allows a try now.
    bool Ready(Clock::time_point deadline, std::string* error);
    // Runs a prepared statement; null with *error when it did not end in
    // `expected`. `sqlstate`, when given, receives the error's SQLSTATE;
    // `in_doubt`, when given, is set when the statement was sent and its
    // answer lost (the connection dropped or the deadline passed).
    PgResult Run(const char* statement, const Params& params, ExecStatusType expected, Clock::time_point deadline,
                 std::string* error, std::string* sqlstate = nullptr, bool* in_doubt = nullptr);
    // Runs SQL text (one command or several); the result of the last.
    PgResult RunSql(const char* sql, ExecStatusType expected, Clock::time_point deadline, std::string* error);
    bool RunCommand(const char* sql, Clock::time_point deadline, std::string* error);
    // Sends on the connection, reconnecting first when needed; outside a
    // transaction, a connection found dropped is tried once more on a new one.
    PgResult Attempt(const Send& send, ExecStatusType expected, Clock::time_point deadline, std::string* error,
                     std::string* sqlstate, bool* in_doubt);
    // One command's round trip on the connection as it is: all its results
    // read, the last one (or the first error) kept. Null when the connection
    // failed or the deadline passed; the connection is then dropped.
    PgResult Exchange(const Send& send, Clock::time_point deadline, std::string* error);
    void RollBack(Clock::time_point deadline);
    // Runs one pruning statement (see kPruneKeys) and moves the cursor.
    bool PruneStep(const char* statement, const Params& params, std::uint32_t batch, PruneCursor* cursor,
                   std::uint64_t* deleted, std::string* error);

    const std::shared_ptr<Setup> setup_;
    PgConnection connection_;
    Clock::time_point next_attempt_{};
    Clock::duration backoff_{};
    std::string last_error_;
    const PGconn* listening_ = nullptr;  // the connection that LISTENs for changes, if any
};

}  // namespace corvane::keys
