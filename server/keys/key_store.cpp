/*
 * Helpers the store implementations share: the UTC day number, the check of an issuance against
 * its three hourly limits, and telling a PostgreSQL URI from an SQLite path.
 */
#include "keys/key_store.h"

namespace corvane::keys {

std::int64_t UtcDay(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

bool HasRoom(const IssueRequest& request, const IssueCounts& counts, IssueWindow* refusal) {
    const struct {
        const IssueWindow* window;
        std::uint32_t limit;
        IssueScope scope;
    } limits[] = {
        {&counts.client, request.client_limit, IssueScope::kClient},
        {&counts.network, request.network_limit, IssueScope::kNetwork},
        {&counts.global, request.global_limit, IssueScope::kAll},
    };
    bool room = true;
    for (const auto& [window, limit, scope] : limits) {
        if (window->count < limit) continue;
        // The first full window is always taken; a later full one replaces it only when its oldest
        // issuance is later, since that window frees a place later.
        if (room || window->oldest_issued_at_ms > refusal->oldest_issued_at_ms) {
            *refusal = *window;
            refusal->scope = scope;
        }
        room = false;
    }
    return room;
}

bool IsPostgresLocation(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

}  // namespace corvane::keys
