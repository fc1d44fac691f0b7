// Where a request head ends and whether it keeps within the limits, judged on
// the bytes received so far. The verdict depends only on the bytes, never on
// how they were split into packets.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::server {

struct HeadLimits {
    std::size_t max_request_line;  // without its CRLF; longer: 414
    std::size_t max_head;          // request line, fields and the empty line; larger: 431
};

// kMalformed: the bytes cannot begin a request (a method is a token), as when
// a TLS handshake reaches a plain port; said at once rather than after a timeout.
enum class HeadState { kIncomplete, kComplete, kLineTooLong, kHeadTooLarge, kMalformed };

struct HeadScan {
    HeadState state = HeadState::kIncomplete;
    std::size_t size = 0;  // for kComplete: the head's bytes, up to and with its empty line
};

class RequestHeadScanner {
public:
    explicit RequestHeadScanner(const HeadLimits& limits) : limits_(limits) {}

    // `received` starts at the head's first byte and grows between calls (the
    // same bytes, more of them); each call looks only at what is new.
    HeadScan Scan(std::string_view received);
    // For the next request's head.
    void Reset() {
        searched_ = 0;
        line_end_ = std::string_view::npos;
        method_checked_ = false;
    }

private:
    HeadLimits limits_;
    std::size_t searched_ = 0;                       // bytes known to hold no head end
    std::size_t line_end_ = std::string_view::npos;  // where the request line's CRLF starts
    bool method_checked_ = false;                    // the method and its space have arrived
};

}  // namespace corvane::server
