/*
 * Builds the plain-text, uncached replies for the liveness and readiness paths: liveness always
 * answers 200, while readiness runs every check and answers 503 listing each failure.
 */
#include "ops/health.h"

namespace corvane::server::ops {
namespace {

constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

Reply Plain(int status, std::string_view route, std::string body) {
    Reply reply;
    reply.status = status;
    reply.content_type = kPlainType;
    reply.body = std::move(body);
    reply.route = route;
    reply.no_store = true;
    return reply;
}

}  // namespace

Reply HealthReply() { return Plain(200, kHealthPath, "ok\n"); }

Reply ReadinessReply(const std::vector<ReadinessCheck>& checks) {
    std::string failures;
    for (const ReadinessCheck& check : checks) {
        std::string reason;
        // Each failure adds a "name: reason" line, and the loop does not stop at the first one, so
        // the 503 body names every failed check.
        if (!check.check(&reason)) failures.append(check.name).append(": ").append(reason).append("\n");
    }
    if (failures.empty()) return Plain(200, kReadyPath, "ready\n");
    return Plain(503, kReadyPath, "not ready\n" + failures);
}

}  // namespace corvane::server::ops
