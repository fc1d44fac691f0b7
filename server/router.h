// Which reply a request gets: /getip, /key (page and issue), and the errors.
#pragma once

#include "keys/key_page.h"
#include "geo/location_data.h"
#include "geo/region_names.h"
#include "http/request_handler.h"

namespace corvane::keys {
class KeyService;
}

namespace corvane::server {

class Router : public RequestHandler {
public:
    Router(corvane::keys::KeyService& keys, const LocationStore& data, const RegionNames& names,
           const KeyPageFacts& facts)
        : keys_(keys), data_(data), names_(names), facts_(facts) {}

    void Handle(const Request& request, Responder respond) const override;

private:
    void Getip(const Request& request, Responder respond) const;
    Reply IssueKey(const Request& request) const;

    corvane::keys::KeyService& keys_;
    const LocationStore& data_;
    const RegionNames& names_;
    KeyPageFacts facts_;
};

}  // namespace corvane::server
