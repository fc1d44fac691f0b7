// The shared key store: a PostgreSQL database that any number of instances
// use at once, one connection per worker. Leases are single atomic statements,
// the issuance limits are counted under an advisory lock, and a lost
// connection is retried with a bounded back-off rather than on every call.
#pragma once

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
    static std::unique_ptr<KeyStore> Open(const std::string& uri, std::string* error);

    bool Shared() const override { return true; }
    std::unique_ptr<KeyStore> OpenAnother(std::string* error) override;
    bool Probe(std::string* error) override;
    StoreAnswer FindKey(const KeyHash& hash, std::string* error) override;
    StoreAnswer InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                          std::string* error) override;
    StoreAnswer LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted, std::uint32_t quota,
                           Lease* lease, std::string* error) override;
    bool Settle(const std::vector<Settlement>& rows, std::string* error) override;
    bool PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                   PruneCursor* cursor, std::uint64_t* deleted, std::string* error) override;
    bool PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor, std::uint64_t* deleted,
                    std::string* error) override;

private:
    using Clock = std::chrono::steady_clock;
    class Params;

    explicit PostgresKeyStore(std::string uri) : uri_(std::move(uri)) {}

    bool Connect(std::string* error);
    bool Prepare(std::string* error);
    // Connected, or connected again when the back-off allows a try now.
    bool Ready(std::string* error);
    // Runs a prepared statement; null with *error when it did not end in
    // `expected`. `sqlstate`, when given, receives the error's SQLSTATE.
    PgResult Run(const char* statement, const Params& params, ExecStatusType expected, std::string* error,
                 std::string* sqlstate = nullptr);
    bool RunCommand(const char* sql, std::string* error);
    // Makes a call on the connection, reconnecting first when needed.
    PgResult Attempt(const std::function<PGresult*(PGconn*)>& call, ExecStatusType expected, std::string* error,
                     std::string* sqlstate);
    void RollBack();
    // Runs one pruning statement (see kPruneKeys) and moves the cursor.
    bool PruneStep(const char* statement, const Params& params, std::uint32_t batch, PruneCursor* cursor,
                   std::uint64_t* deleted, std::string* error);

    const std::string uri_;
    PgConnection connection_;
    Clock::time_point next_attempt_{};
    Clock::duration backoff_{};
    std::string last_error_;
};

}  // namespace corvane::keys
