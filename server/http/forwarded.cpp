#include "http/forwarded.h"

#include <strings.h>

#include <charconv>
#include <optional>
#include <string>

namespace corvane::server {
namespace {

constexpr std::string_view kWhitespace = " \t";
constexpr std::size_t kMaxPortDigits = 5;

// One hop of the list: whom a proxy says it was reached from.
struct Hop {
    enum Kind { kAddress, kNobody, kMalformed } kind = kMalformed;
    IpAddress address;
};

constexpr Hop kNobodyHop{Hop::kNobody, {}};
constexpr Hop kMalformedHop{Hop::kMalformed, {}};

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenCharacter(char c) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           kSymbols.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IsTokenCharacter(c)) return false;
    }
    return true;
}

// RFC 7239's obfuscated names and ports: "_" and letters, digits, ".", "_", "-".
bool IsObfuscated(std::string_view text) {
    if (text.size() < 2 || text[0] != '_') return false;
    for (const char c : text.substr(1)) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool IsPort(std::string_view text) {
    unsigned port = 0;
    if (text.empty() || text.size() > kMaxPortDigits) return false;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && port <= 65535;
}

// An address as proxies write it: "192.0.2.1", "2001:db8::1", "[2001:db8::1]",
// with a port after an IPv4 address or a bracketed IPv6 one ("192.0.2.1:4711",
// "[2001:db8::1]:4711"); `obfuscated_port` allows RFC 7239's "_name" ports.
std::optional<IpAddress> ParseNode(std::string_view text, bool obfuscated_port) {
    std::string_view address = text;
    std::string_view port;
    bool has_port = false;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address = text.substr(1, close - 1);
        if (address.find(':') == std::string_view::npos) return std::nullopt;  // only IPv6 goes in brackets
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
            has_port = true;
        }
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // One colon: an IPv4 address and its port (an IPv6 address has at least two).
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        has_port = true;
    }
    if (has_port && !IsPort(port) && !(obfuscated_port && IsObfuscated(port))) return std::nullopt;
    return ParseIpAddress(address);
}

// An X-Forwarded-For or X-Real-IP item; "unknown" as Squid writes it.
Hop XffHop(std::string_view item) {
    if (SameText(item, "unknown")) return kNobodyHop;
    const auto address = ParseNode(item, false);
    return address ? Hop{Hop::kAddress, *address} : kMalformedHop;
}

// A Forwarded "for" value once unquoted: a node, "unknown" or an obfuscated name.
Hop ForwardedNodeHop(std::string_view node) {
    std::string_view name = node;
    if (!name.starts_with('[')) name = name.substr(0, name.find(':'));
    if (SameText(name, "unknown") || IsObfuscated(name)) {
        const std::string_view rest = node.substr(name.size());
        if (rest.empty()) return kNobodyHop;
        if (!rest.starts_with(':')) return kMalformedHop;
        const std::string_view port = rest.substr(1);
        return IsPort(port) || IsObfuscated(port) ? kNobodyHop : kMalformedHop;
    }
    const auto address = ParseNode(node, true);
    return address ? Hop{Hop::kAddress, *address} : kMalformedHop;
}

// Reads a parameter's value at the start of *text: a quoted string (written
// to *unquoted) or a bare run. A bare value is RFC 7239's token, taken with
// ":" and brackets too, since proxies configured by hand often leave an IPv6
// address or a port unquoted; the node itself is still checked strictly.
bool ReadValue(std::string_view* text, std::string* unquoted) {
    unquoted->clear();
    if (text->starts_with('"')) {
        for (std::size_t i = 1; i < text->size(); ++i) {
            const char c = (*text)[i];
            if (c == '"') {
                text->remove_prefix(i + 1);
                return true;
            }
            if (c == '\\') {
                if (++i == text->size()) return false;
                unquoted->push_back((*text)[i]);
            } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                return false;
            } else {
                unquoted->push_back(c);
            }
        }
        return false;  // no closing quote
    }
    std::size_t end = 0;
    while (end < text->size() && (IsTokenCharacter((*text)[end]) || std::string_view(":[]").find((*text)[end]) !=
                                                                           std::string_view::npos)) {
        ++end;
    }
    if (end == 0) return false;
    unquoted->assign(text->substr(0, end));
    text->remove_prefix(end);
    return true;
}

// One element of a Forwarded list: "for=192.0.2.60;proto=http;by=203.0.113.43".
// The whole element is checked; an element without "for" names nobody.
Hop ForwardedElementHop(std::string_view element) {
    std::optional<Hop> hop;
    std::string value;
    while (true) {
        element = Trim(element);
        if (element.empty()) break;
        const std::size_t equals = element.find('=');
        if (equals == std::string_view::npos) return kMalformedHop;
        const std::string_view name = element.substr(0, equals);
        if (!IsToken(name)) return kMalformedHop;
        element.remove_prefix(equals + 1);
        if (!ReadValue(&element, &value)) return kMalformedHop;
        if (SameText(name, "for")) {
            if (hop) return kMalformedHop;  // a parameter comes once per element
            hop = ForwardedNodeHop(value);
        }
        element = Trim(element);
        if (element.empty()) break;
        if (!element.starts_with(';')) return kMalformedHop;
        element.remove_prefix(1);
    }
    return hop.value_or(kNobodyHop);
}

// A Forwarded field's elements, split at the commas outside quoted strings.
void SplitForwarded(std::string_view field, std::vector<std::string_view>* elements) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            elements->push_back(field.substr(start, i - start));
            start = i + 1;
        }
    }
    elements->push_back(field.substr(start));
}

void SplitAtCommas(std::string_view field, std::vector<std::string_view>* items) {
    while (true) {
        const std::size_t comma = field.find(',');
        items->push_back(field.substr(0, comma));
        if (comma == std::string_view::npos) return;
        field.remove_prefix(comma + 1);
    }
}

bool AllEmpty(const std::vector<std::string_view>& fields) {
    for (const std::string_view field : fields) {
        if (!Trim(field).empty()) return false;
    }
    return true;
}

// The walk from the right (see forwarded.h). Empty items are skipped, as
// HTTP lists allow them.
template <class HopOf>
ForwardedClient Walk(const std::vector<std::string_view>& items, const NetworkList& trusted, HopOf hop_of) {
    ForwardedClient result;
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        const std::string_view text = Trim(*item);
        if (text.empty()) continue;
        const Hop hop = hop_of(text);
        if (hop.kind == Hop::kMalformed) return {ForwardedState::kMalformed, {}};
        if (hop.kind == Hop::kNobody) return result;
        result = {ForwardedState::kFound, hop.address};
        if (!trusted.Contains(hop.address)) return result;
    }
    // Every hop a trusted proxy: the first of them is the client.
    return result;
}

}  // namespace

std::string_view HeaderName(ForwardingHeader header) {
    switch (header) {
        case ForwardingHeader::kForwarded: return "Forwarded";
        case ForwardingHeader::kXRealIp: return "X-Real-IP";
        case ForwardingHeader::kXForwardedFor: break;
    }
    return "X-Forwarded-For";
}

std::optional<ForwardingHeader> ParseForwardingHeader(std::string_view name) {
    for (const auto header : {ForwardingHeader::kForwarded, ForwardingHeader::kXForwardedFor, ForwardingHeader::kXRealIp}) {
        if (SameText(name, HeaderName(header))) return header;
    }
    return std::nullopt;
}

ForwardedClient FindForwardedClient(ForwardingHeader header, const std::vector<std::string_view>& fields,
                                    const NetworkList& trusted) {
    if (AllEmpty(fields)) return {};
    std::vector<std::string_view> items;
    switch (header) {
        case ForwardingHeader::kForwarded:
            for (const std::string_view field : fields) SplitForwarded(field, &items);
            return Walk(items, trusted, ForwardedElementHop);
        case ForwardingHeader::kXForwardedFor:
            for (const std::string_view field : fields) SplitAtCommas(field, &items);
            return Walk(items, trusted, XffHop);
        case ForwardingHeader::kXRealIp:
            break;
    }
    // One address, set by the proxy: more than one field cannot be told apart.
    if (fields.size() != 1) return {ForwardedState::kMalformed, {}};
    const Hop hop = XffHop(Trim(fields.front()));
    if (hop.kind == Hop::kMalformed) return {ForwardedState::kMalformed, {}};
    if (hop.kind == Hop::kNobody) return {};
    return {ForwardedState::kFound, hop.address};
}

}  // namespace corvane::server
