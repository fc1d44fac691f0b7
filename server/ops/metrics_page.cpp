/*
 * Builds the /metrics reply: the output of Metrics::Render for a client inside the allowed
 * networks, otherwise a plain-text 403; both replies carry no_store.
 */
#include "ops/metrics_page.h"

namespace corvane::server::ops {
namespace {

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

}  // namespace

Reply MetricsReply(const Metrics& metrics, const NetworkList& allowed, const std::optional<IpAddress>& client) {
    Reply reply;
    reply.route = kMetricsPath;
    reply.no_store = true;
    // A request with no known client address is refused as well, so an unidentified peer never
    // reads the counters.
    if (!client || !allowed.Contains(*client)) {
        reply.status = 403;
        reply.content_type = kPlainType;
        reply.body = "403 forbidden: /metrics answers only to allowed networks (see --metrics-allow)\n";
        return reply;
    }
    reply.content_type = kExpositionType;
    reply.body = metrics.Render();
    return reply;
}

}  // namespace corvane::server::ops
