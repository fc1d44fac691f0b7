// Which reply a request gets: /getip, /key (page and issue), the operator's
// /healthz, /readyz and /metrics, and the errors.
#pragma once

#include <vector>

#include "keys/key_page.h"
#include "geo/getip.h"
#include "geo/location_data.h"
#include "geo/region_names.h"
#include "http/request_handler.h"
#include "http/same_origin.h"
#include "ops/health.h"
#include "ops/metrics.h"
#include "http/network_list.h"

namespace corvane::keys {
class KeyService;
struct KeyUse;
struct IssueResult;
}

namespace corvane::server {

// What the operator's routes answer from.
struct OpsContext {
    const ops::Metrics& metrics;
    const NetworkList& metrics_allowed;
    std::vector<ops::ReadinessCheck> readiness;
};

class Router : public RequestHandler {
public:
    // `public_names`: what a page asking for a key must have been served
    // under (see same_origin.h).
    Router(corvane::keys::KeyService& keys, const LocationStore& data, const RegionNames& names,
           const KeyPageFacts& facts, OpsContext ops, PublicNames public_names)
        : keys_(keys), data_(data), names_(names), facts_(facts), ops_(std::move(ops)),
          public_names_(std::move(public_names)) {}

    void Handle(const Request& request, Responder respond) const override;

private:
    void Getip(const Request& request, Responder respond) const;
    // The reply to a /getip request whose key use is settled.
    Reply Answer(const LocationData& data, const GetipRequest& getip, const corvane::keys::KeyUse& use) const;
    void IssueKey(const Request& request, Responder respond) const;
    Reply IssueReply(bool plain, const corvane::keys::IssueResult& result) const;

    corvane::keys::KeyService& keys_;
    const LocationStore& data_;
    const RegionNames& names_;
    KeyPageFacts facts_;
    OpsContext ops_;
    PublicNames public_names_;
};

}  // namespace corvane::server
