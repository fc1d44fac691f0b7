/*
 * Splits a request target at its first question mark and looks up form-encoded query parameters.
 * It decodes percent escapes and plus signs only when a name or value contains them.
 * QueryParameter walks the &-separated pieces in order and stops at the first whose decoded name
 * matches.
 */
#include "http/query_string.h"

#include <algorithm>

namespace corvane::server {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Target SplitTarget(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

std::string PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Every plus becomes a space, so a literal plus must arrive as %2B.
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            // Two hex digits make one byte: %2F gives 2*16+15 = 47, a slash, and i then skips past
            // both digits.
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::optional<std::string_view> QueryParameter(std::string_view query, std::string_view name,
                                               std::string* decoded) {
    // Decoded only when there is something to decode. (A plain loop: find_first_of
    // looks each character up in the set with a call of its own.)
    const auto encoded = [](std::string_view text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; });
    };
    while (true) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        const auto equals = piece.find('=');
        const std::string_view raw_name = piece.substr(0, equals);
        // Empty pieces, as in a&&b, are skipped. The name is compared after decoding, so a%62=1
        // matches the name ab.
        if (!piece.empty() && (encoded(raw_name) ? PercentDecode(raw_name) == name : raw_name == name)) {
            if (equals == std::string_view::npos) return std::string_view();
            const std::string_view value = piece.substr(equals + 1);
            if (!encoded(value)) return value;
            *decoded = PercentDecode(value);
            return *decoded;
        }
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

}  // namespace corvane::server
