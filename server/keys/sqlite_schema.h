// The SQLite key store's schema and its versions, shared by the server's
// connections and by corvane-keys.
#pragma once

#include <sqlite3.h>

#include <string>

namespace corvane::keys {

// Brings the file's schema to this program's version, all steps in one
// transaction; refuses a newer one, changing nothing.
bool EnsureSqliteSchema(sqlite3* db, std::string* error);

}  // namespace corvane::keys
