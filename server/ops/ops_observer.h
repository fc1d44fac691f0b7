// Hears the HTTP front and feeds the counters and the access log.
#pragma once

#include "http/server_observer.h"
#include "ops/access_log.h"
#include "ops/metrics.h"

namespace corvane::server::ops {

class OpsObserver final : public ServerObserver {
public:
    // `log` may be null (no access log).
    OpsObserver(Metrics& metrics, AccessLog* log) : metrics_(metrics), log_(log) {}

    void OnConnectionOpened() override { metrics_.ConnectionOpened(); }
    void OnConnectionClosed() override { metrics_.ConnectionClosed(); }
    void OnConnectionRefused() override { metrics_.ConnectionRefused(); }
    void OnRequestDone(const RequestRecord& record) override;

private:
    Metrics& metrics_;
    AccessLog* const log_;
};

}  // namespace corvane::server::ops
