// GET /healthz and GET /readyz for load balancers and supervisors: no key,
// not counted, cheap.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"

namespace corvane::server::ops {

inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/readyz";

// One thing the service needs to answer: true when it works, else false with
// *reason set.
struct ReadinessCheck {
    std::string_view name;  // "data", "key store"
    std::function<bool(std::string* reason)> check;
};

// 200 "ok" while the process serves at all.
Reply HealthReply();

// 200 "ready" when every check passes, else 503 naming what failed and why.
Reply ReadinessReply(const std::vector<ReadinessCheck>& checks);

}  // namespace corvane::server::ops
