#include "keys/postgres_schema.h"

#include <cstdlib>
#include <iterator>
#include <string_view>

#include "keys/postgres_handle.h"

namespace corvane::keys {

const char* const kMigrations[] = {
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
    // 3: the settlement batches applied, by instance and number, so that one
    // sent again after a lost answer is known; `deferred` holds the positions
    // of its rows that were left for a later batch (another session held them).
    R"sql(
CREATE TABLE corvane_settlements (
  instance bytea NOT NULL,
  sequence bigint NOT NULL,
  settled_at timestamptz NOT NULL,
  deferred integer[] NOT NULL,
  PRIMARY KEY (instance, sequence)
);
CREATE INDEX corvane_settlements_by_time ON corvane_settlements (settled_at);
)sql",
    // 4: what operators set (a note, a key's own quota, revocation) and the
    // audit of their changes, which is also the change log instances read: a
    // key's revision is the entry of its latest change. Keys an operator
    // issued have no client ('').
    R"sql(
ALTER TABLE corvane_keys
  ADD COLUMN note text NOT NULL DEFAULT '',
  ADD COLUMN quota integer CHECK (quota >= 0),
  ADD COLUMN revoked_at_ms bigint,
  ADD COLUMN changed_at_ms bigint,
  ADD COLUMN revision bigint NOT NULL DEFAULT 0;
CREATE TABLE corvane_audit (
  id bigserial PRIMARY KEY,
  at_ms bigint NOT NULL,
  operator text NOT NULL,
  action text NOT NULL,
  hash bytea NOT NULL,
  detail text NOT NULL,
  reason text NOT NULL
);
CREATE INDEX corvane_audit_by_key ON corvane_audit (hash, id);
)sql",
};
const int kSchemaVersion = static_cast<int>(std::size(kMigrations));

namespace {

bool Run(PGconn* connection, const std::string& sql, ExecStatusType expected, PgResult* out, std::string* error) {
    PgResult result(PQexec(connection, sql.c_str()));
    if (PQresultStatus(result.get()) != expected) {
        *error = OneLine(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
        return false;
    }
    if (out != nullptr) *out = std::move(result);
    return true;
}

}  // namespace

bool SchemaUpgrade(const PGresult* version, std::string* steps, std::string* error) {
    const bool fresh = PQgetisnull(version, 0, 0);
    const long long found = fresh ? 0 : std::atoll(PQgetvalue(version, 0, 0));
    if (found > kSchemaVersion) {
        *error = "the key store's schema is version " + std::to_string(found) + ", newer than this program's " +
                 std::to_string(kSchemaVersion);
        return false;
    }
    steps->clear();
    if (found == kSchemaVersion) return true;
    // All steps or none, with the version they reach.
    *steps = "BEGIN;";
    for (long long step = found; step < kSchemaVersion; ++step) *steps += kMigrations[step];
    *steps += fresh ? "INSERT INTO corvane_schema (version) VALUES (" : "UPDATE corvane_schema SET version = (";
    *steps += std::to_string(kSchemaVersion) + "); COMMIT";
    return true;
}

std::string SchemaUpgradeFailed(const std::string& error) {
    return "cannot bring the key store's schema to version " + std::to_string(kSchemaVersion) + ": " + error;
}

bool EnsurePostgresSchema(PGconn* connection, std::string* error) {
    // Another program's migration may take long: only here, waits are not bounded.
    if (!Run(connection,
             std::string("SET statement_timeout = 0; SET lock_timeout = 0; SELECT pg_advisory_lock(") + kSchemaLockId +
                 ")",
             PGRES_TUPLES_OK, nullptr, error)) {
        return false;
    }
    const auto done = [connection](bool ok) {
        std::string ignored;
        if (PQtransactionStatus(connection) != PQTRANS_IDLE) Run(connection, "ROLLBACK", PGRES_COMMAND_OK, nullptr, &ignored);
        Run(connection,
            std::string("SELECT pg_advisory_unlock(") + kSchemaLockId + "); RESET statement_timeout; RESET lock_timeout",
            PGRES_COMMAND_OK, nullptr, &ignored);
        return ok;
    };
    PgResult version;
    if (!Run(connection, kReadSchemaVersion, PGRES_TUPLES_OK, &version, error)) {
        *error = "cannot read the key store's schema version: " + *error;
        return done(false);
    }
    std::string steps;
    if (!SchemaUpgrade(version.get(), &steps, error)) return done(false);
    if (!steps.empty() && !Run(connection, steps, PGRES_COMMAND_OK, nullptr, error)) {
        *error = SchemaUpgradeFailed(*error);
        return done(false);
    }
    return done(true);
}

}  // namespace corvane::keys
