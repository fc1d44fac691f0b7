#include "keys/sqlite_schema.h"

#include <iterator>

#include "keys/issuance_client.h"
#include "keys/sqlite_handle.h"

namespace corvane::keys {
namespace {

// The schema, one step per version; PRAGMA user_version is the number of
// steps a file has had. A file made before versions were kept says 0 and
// already has the first step's tables, hence IF NOT EXISTS there.
constexpr const char* kMigrations[] = {
    // 1: keys with their issuance, usage per key and UTC day.
    R"sql(
CREATE TABLE IF NOT EXISTS keys(
  hash BLOB PRIMARY KEY,
  issued_at_ms INTEGER NOT NULL,
  client TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS keys_by_client ON keys(client, issued_at_ms);
CREATE TABLE IF NOT EXISTS usage(
  hash BLOB NOT NULL,
  day INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(hash, day)
) WITHOUT ROWID;
)sql",
    // 2: the network of each issuance (for its limit, the keys there before
    // get theirs from their client), and the order pruning walks in. The
    // index on issued_at_ms also bounds the global count to the last hour's keys.
    R"sql(
ALTER TABLE keys ADD COLUMN network TEXT NOT NULL DEFAULT '';
UPDATE keys SET network = corvane_network(client);
CREATE INDEX keys_by_network ON keys(network, issued_at_ms);
CREATE INDEX keys_by_issue ON keys(issued_at_ms);
CREATE INDEX usage_by_day ON usage(day);
)sql",
    // 3: what operators set (a note, a key's own quota, revocation) and the
    // audit of their changes, which is also the change log running servers
    // read: a key's revision is the entry of its latest change. Keys an
    // operator issued have no client ('').
    R"sql(
ALTER TABLE keys ADD COLUMN note TEXT NOT NULL DEFAULT '';
ALTER TABLE keys ADD COLUMN quota INTEGER CHECK (quota >= 0);
ALTER TABLE keys ADD COLUMN revoked_at_ms INTEGER;
ALTER TABLE keys ADD COLUMN changed_at_ms INTEGER;
ALTER TABLE keys ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
CREATE TABLE audit(
  id INTEGER PRIMARY KEY,
  at_ms INTEGER NOT NULL,
  operator TEXT NOT NULL,
  action TEXT NOT NULL,
  hash BLOB NOT NULL,
  detail TEXT NOT NULL,
  reason TEXT NOT NULL
);
CREATE INDEX audit_by_key ON audit(hash, id);
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// corvane_network(client): IssuanceNetwork in SQL, for the step that adds networks.
void NetworkFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
    const unsigned char* client = sqlite3_value_text(arguments[0]);
    if (client == nullptr) return sqlite3_result_null(context);
    const std::string network = IssuanceNetwork(reinterpret_cast<const char*>(client));
    sqlite3_result_text(context, network.data(), static_cast<int>(network.size()), SQLITE_TRANSIENT);
}

bool Execute(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

}  // namespace

bool EnsureSqliteSchema(sqlite3* db, std::string* error) {
    const auto read_version = [db, error](int* version) {
        Statement read = Prepare(db, "PRAGMA user_version", error);
        if (!read) return false;
        *version = sqlite3_step(read.get()) == SQLITE_ROW ? sqlite3_column_int(read.get(), 0) : 0;
        return true;
    };
    const auto newer = [error](int version) {
        if (version <= kSchemaVersion) return false;
        *error = "the schema is version " + std::to_string(version) + ", newer than this program's " +
                 std::to_string(kSchemaVersion);
        return true;
    };
    int version = 0;
    if (!read_version(&version) || newer(version)) return false;
    if (version == kSchemaVersion) return true;
    if (sqlite3_create_function_v2(db, "corvane_network", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   NetworkFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    // All steps or none, with the version they reach. Read again under the
    // write lock: another program may have brought the file up meanwhile.
    if (!Execute(db, "BEGIN IMMEDIATE", error)) return false;
    const auto roll_back = [db] {
        std::string ignored;
        Execute(db, "ROLLBACK", &ignored);
        return false;
    };
    if (!read_version(&version) || newer(version)) return roll_back();
    for (int step = version; step < kSchemaVersion; ++step) {
        if (!Execute(db, kMigrations[step], error)) {
            *error = "cannot bring the schema to version " + std::to_string(step + 1) + ": " + *error;
            return roll_back();
        }
    }
    const std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!Execute(db, set_version.c_str(), error) || !Execute(db, "COMMIT", error)) return roll_back();
    return true;
}

}  // namespace corvane::keys
