#include "keys/key_store.h"

#include <utility>

namespace corvane::keys {

bool HasRoom(const IssueRequest& request, const IssueCounts& counts, IssueWindow* refusal) {
    const std::pair<const IssueWindow*, std::uint32_t> limits[] = {
        {&counts.client, request.client_limit},
        {&counts.network, request.network_limit},
        {&counts.global, request.global_limit},
    };
    bool room = true;
    for (const auto& [window, limit] : limits) {
        if (window->count < limit) continue;
        if (room || window->oldest_issued_at_ms > refusal->oldest_issued_at_ms) *refusal = *window;
        room = false;
    }
    return room;
}

bool IsPostgresLocation(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

}  // namespace corvane::keys
