/*
 * Decides whether a state-changing request comes from one of the service's own pages or from no
 * page at all. PublicNames holds the accepted names, filled from the --public-name list by Add or
 * from the listening address by ForListenAddress. FromOwnPageOrNoPage reads Sec-Fetch-Site, then
 * Origin or Referer. It cuts the URL down to its host with HostOf and strips the port and brackets
 * with NameOf. It then matches the result against the list without regard to case.
 */
#include "http/same_origin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <memory>

namespace corvane::server {
namespace {

constexpr std::string_view kLocalhost = "localhost";

bool SameText(std::string_view a, std::string_view b) {
    // Sizes are compared first, so strncasecmp reads no further than either view and needs no
    // terminating NUL.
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

bool IsIpv6(std::string_view text) {
    in6_addr ignored{};
    // inet_pton needs a NUL-terminated string, so the view is copied.
    return inet_pton(AF_INET6, std::string(text).c_str(), &ignored) == 1;
}

// "name:port" → "name", "[v6]:port" → "v6", a final dot dropped; empty
// when what follows the name is not a port.
std::string_view NameOf(std::string_view host) {
    std::string_view name = host;
    std::string_view rest;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        rest = host.substr(colon);
    }
    // rest must be ':' followed by digits only: "host:80" passes, "host:" and "[::1]x" give empty.
    if (!rest.empty() && (rest.size() == 1 || rest[0] != ':' ||
                          rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
        return {};
    }
    // "example." and "example" then compare equal.
    if (name.ends_with('.')) name.remove_suffix(1);
    return name;
}

std::string AddressText(const sockaddr* address) {
    // Families other than IPv4 and IPv6 leave the buffer empty, and the caller skips them.
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

bool PublicNames::Add(std::string_view list, std::string* error) {
    while (true) {
        const auto comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        if (name.ends_with('.')) name.remove_suffix(1);
        // A colon is allowed only when the whole name parses as IPv6, so "host:80" is refused.
        const bool bad = name.empty() || name.find_first_of("/?#@[] \t") != std::string_view::npos ||
                         (name.find(':') != std::string_view::npos && !IsIpv6(name));
        if (bad) {
            *error = "--public-name: \"" + std::string(list.substr(0, comma)) +
                     "\" is not a host name or address (give it without scheme, port or path)";
            return false;
        }
        // Names accumulate across calls.
        names_.emplace_back(name);
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

PublicNames PublicNames::ForListenAddress(const std::string& address) {
    std::vector<std::string> names = {std::string(kLocalhost)};
    const bool wildcard = address == "0.0.0.0" || address == "::";
    if (!wildcard) {
        names.push_back(address);
        return PublicNames(std::move(names));
    }
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, only localhost is kept.
    if (getifaddrs(&list) != 0) return PublicNames(std::move(names));
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        // An IPv4 wildcard listens on IPv4 addresses only; "::" on both.
        if (entry->ifa_addr->sa_family == AF_INET6 && address != "::") continue;
        if (std::string text = AddressText(entry->ifa_addr); !text.empty()) names.push_back(std::move(text));
    }
    return PublicNames(std::move(names));
}

bool PublicNames::Names(std::string_view host) const {
    const std::string_view name = NameOf(host);
    // A host with a bad port or an unclosed bracket never matches any name.
    if (name.empty()) return false;
    for (const std::string& own : names_) {
        if (SameText(own, name)) return true;
    }
    return false;
}

bool FromOwnPageOrNoPage(const RequestOrigin& request, const PublicNames& names) {
    // "same-origin", or "none" for what the user started (a bookmark, the address bar).
    if (!request.fetch_site.empty() && !SameText(request.fetch_site, "same-origin") &&
        !SameText(request.fetch_site, "none")) {
        // "cross-site" or "same-site" is refused.
        return false;
    }
    // A page's origin, or "null" for one that hides it (a sandboxed frame, a file): not ours.
    const std::string_view page = !request.origin.empty() ? request.origin : request.referer;
    // Neither Origin nor Referer: no page sent it, so it is let through.
    if (page.empty()) return true;
    // Origin wins over Referer. "null" or a non-http URL gives an empty host, which never matches.
    return names.Names(HostOf(page));
}

}  // namespace corvane::server
