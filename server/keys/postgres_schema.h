// The PostgreSQL key store's schema and its versions, shared by the server's
// connections and by corvane-keys.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace corvane::keys {

// The schema, one step per version; corvane_schema holds the version reached.
extern const char* const kMigrations[];
extern const int kSchemaVersion;
// Taken while the schema is created or migrated, so that instances starting
// together do not race on CREATE TABLE.
inline constexpr const char* kSchemaLockId = "7281940713";

// The first statement's answer about the store's schema (run before any
// other, under kSchemaLockId's lock) and what makes it this program's: the
// statements that bring it up to date, all in one transaction (empty when it
// is up to date). False, with the reason, when it cannot be read or is newer.
inline constexpr const char* kReadSchemaVersion =
    "CREATE TABLE IF NOT EXISTS corvane_schema (version integer NOT NULL);"
    "SELECT max(version) FROM corvane_schema";
bool SchemaUpgrade(const PGresult* version, std::string* steps, std::string* error);
// Why the upgrade's statements failed, from the store's own words.
std::string SchemaUpgradeFailed(const std::string& error);

// Creates the schema or brings it to this program's version (all steps in
// one transaction, under an advisory lock: instances starting together do
// not race); refuses a newer one, changing nothing.
bool EnsurePostgresSchema(PGconn* connection, std::string* error);

// The channel operators' changes are announced on, after their commit.
inline constexpr const char* kChangeChannel = "corvane_key_changes";
// Held by a change to the keys to its commit, so that changes commit in the
// order of their numbers and a reader of the log never skips one.
inline constexpr const char* kChangeLockId = "7281940715";

}  // namespace corvane::keys
