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
