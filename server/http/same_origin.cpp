#include "http/same_origin.h"

#include <strings.h>

namespace corvane::server {
namespace {

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "http://host:port/path" → "host:port"; empty when it is no http(s) URL.
std::string_view HostOf(std::string_view url) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (url.size() > scheme.size() && SameText(url.substr(0, scheme.size()), scheme)) {
            url.remove_prefix(scheme.size());
            return url.substr(0, url.find_first_of("/?#"));
        }
    }
    return {};
}

}  // namespace

bool FromOwnPageOrNoPage(const RequestOrigin& request) {
    // "same-origin", or "none" for what the user started (a bookmark, the address bar).
    if (!request.fetch_site.empty() && !SameText(request.fetch_site, "same-origin") &&
        !SameText(request.fetch_site, "none")) {
        return false;
    }
    // A page's origin, or "null" for one that hides it (a sandboxed frame, a file): not ours.
    const std::string_view page = !request.origin.empty() ? request.origin : request.referer;
    if (page.empty()) return true;
    const std::string_view host = HostOf(page);
    return !host.empty() && !request.host.empty() && SameText(host, request.host);
}

}  // namespace corvane::server
