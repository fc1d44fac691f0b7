#include "ops/ops_observer.h"

#include "ops/health.h"

namespace corvane::server::ops {

void OpsObserver::OnRequestDone(const RequestRecord& record) {
    // Probes come every few seconds and say nothing about the traffic.
    const bool probe = record.route == kHealthPath || record.route == kReadyPath;
    if (!probe) {
        metrics_.CountRequest(record.route, record.status);
        metrics_.CountOutcome(record.outcome);
        if (record.lookups > 0) metrics_.CountLookups(record.lookups, record.elapsed);
    }
    if (log_ != nullptr) log_->Write(record);
}

}  // namespace corvane::server::ops
