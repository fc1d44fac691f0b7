// GET /metrics: the counters for Prometheus, for allowed clients only.
#pragma once

#include <optional>
#include <string_view>

#include "http/ip_address.h"
#include "http/reply.h"
#include "ops/metrics.h"
#include "http/network_list.h"

namespace corvane::server::ops {

inline constexpr std::string_view kMetricsPath = "/metrics";

// The exposition for a client in `allowed`, else 403.
Reply MetricsReply(const Metrics& metrics, const NetworkList& allowed, const std::optional<IpAddress>& client);

}  // namespace corvane::server::ops
