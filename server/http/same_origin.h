// Whether a request that changes something (POST) may come from where it
// claims: a page of this service, or no browser page at all. A browser names
// the page that sent a form (Origin, or Referer in older browsers, and
// Sec-Fetch-Site), so another site's page that submits a form here is told
// apart; scripts such as curl send none of these and are let through.
//
// The page's host is compared with the names the service is reached by
// (--public-name), never with the request's Host: a page of an attacker's
// name that has been made to resolve to this service (DNS rebinding) sends
// its own name as Host and as Origin alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

struct RequestOrigin {
    std::string_view host;        // the Host header: this service as the client reached it
    std::string_view origin;      // the Origin header, may be empty
    std::string_view referer;     // the Referer header, may be empty
    std::string_view fetch_site;  // the Sec-Fetch-Site header, may be empty
};

// The host names and addresses browsers reach the service by, without
// scheme or port; compared without regard to case.
class PublicNames {
public:
    PublicNames() = default;
    explicit PublicNames(std::vector<std::string> names) : names_(std::move(names)) {}

    // --public-name's value: names separated by commas, each a host name or
    // an address (an IPv6 one with or without brackets). false with *error
    // set for one that is empty or carries a scheme, port or path.
    bool Add(std::string_view list, std::string* error);
    // The default: the listening address (each of the host's own addresses
    // when it is a wildcard) and localhost.
    static PublicNames ForListenAddress(const std::string& address);

    // `host` as a URL has it: "name", "name:port", "[v6]:port".
    bool Names(std::string_view host) const;
    bool empty() const { return names_.empty(); }
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
};

bool FromOwnPageOrNoPage(const RequestOrigin& request, const PublicNames& names);

}  // namespace corvane::server
