// Whether a request that changes something (POST) may come from where it
// claims: a page of this service, or no browser page at all. A browser names
// the page that sent a form (Origin, or Referer in older browsers, and
// Sec-Fetch-Site), so another site's page that submits a form here is told
// apart; scripts such as curl send none of these and are let through.
#pragma once

#include <string_view>

namespace corvane::server {

struct RequestOrigin {
    std::string_view host;        // the Host header: this service as the client reached it
    std::string_view origin;      // the Origin header, may be empty
    std::string_view referer;     // the Referer header, may be empty
    std::string_view fetch_site;  // the Sec-Fetch-Site header, may be empty
};

bool FromOwnPageOrNoPage(const RequestOrigin& request);

}  // namespace corvane::server
