/*
 * Opens a store connection by its kind and fills the store's table names into statements. Named
 * makes one scan from left to right, so text put in for a placeholder is never scanned again.
 */
#include "keys/admin_sql.h"

#include "keys/key_store.h"

namespace corvane::keys {

std::unique_ptr<AdminSql> AdminSql::Open(const std::string& location, std::string* error) {
    // A location that IsPostgresLocation accepts goes to PostgreSQL, and any other text is taken
    // as an SQLite path.
    return IsPostgresLocation(location) ? OpenPostgresAdmin(location, error) : OpenSqliteAdmin(location, error);
}

std::string AdminSql::Named(std::string_view sql, std::string_view keys, std::string_view usage,
                            std::string_view count, std::string_view audit) {
    const std::pair<std::string_view, std::string_view> names[] = {
        {"{keys}", keys}, {"{usage}", usage}, {"{count}", count}, {"{audit}", audit}};
    std::string named;
    for (std::size_t i = 0; i < sql.size();) {
        bool replaced = false;
        for (const auto& [placeholder, name] : names) {
            if (sql.substr(i).starts_with(placeholder)) {
                named += name;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        // Text that matches no placeholder is copied one character at a time, so "{x}" or a lone
        // "{" stays as written.
        if (!replaced) named += sql[i++];
    }
    return named;
}

}  // namespace corvane::keys
