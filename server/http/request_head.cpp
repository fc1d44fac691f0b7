/*
 * Judges a request head that grows between calls, and keeps its progress in the scanner until
 * Reset. The method is checked until its space arrives. The request line's CRLF is searched for
 * until it is found. The head's terminator is searched for only among bytes not yet searched, with
 * a small overlap.
 */
#include "http/request_head.h"

#include <algorithm>

namespace corvane::server {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool IsTokenCharacter(char c) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           kSymbols.find(c) != std::string_view::npos;
}

}  // namespace

HeadScan RequestHeadScanner::Scan(std::string_view received) {
    if (!method_checked_) {
        const std::size_t space = received.find(' ');
        const std::string_view method = received.substr(0, space);
        // Only the method's bytes are checked: a leading space (empty method) or any non-token
        // byte, such as a TLS record's first byte, fails at once, even before the space arrives.
        if (space == 0 || !std::all_of(method.begin(), method.end(), IsTokenCharacter)) {
            return {HeadState::kMalformed};
        }
        method_checked_ = space != std::string_view::npos;
    }
    // A terminator may straddle what was searched and what is new.
    const std::size_t from = searched_ >= kHeadEnd.size() ? searched_ - (kHeadEnd.size() - 1) : 0;
    if (line_end_ == std::string_view::npos) {
        line_end_ = received.find(kLineEnd, from);
        // A last '\r' may begin the line's CRLF.
        const std::size_t unended = received.size() - (received.ends_with('\r') ? 1 : 0);
        const std::size_t line = line_end_ == std::string_view::npos ? unended : line_end_;
        // The line limit is checked until the CRLF is found; after that line_end_ is kept and only
        // the head limit applies.
        if (line > limits_.max_request_line) return {HeadState::kLineTooLong};
    }
    // With searched_ at 10 the search restarts at 7, so "\r\n\r" at 7..9 and a new "\n" at 10
    // still match.
    const std::size_t end = received.find(kHeadEnd, from);
    searched_ = received.size();
    if (end == std::string_view::npos) {
        // A head with no end yet that already exceeds max_head is refused without waiting for more
        // bytes.
        return {received.size() > limits_.max_head ? HeadState::kHeadTooLarge : HeadState::kIncomplete};
    }
    const std::size_t size = end + kHeadEnd.size();
    if (size > limits_.max_head) return {HeadState::kHeadTooLarge};
    return {HeadState::kComplete, size};
}

}  // namespace corvane::server
