// The request head limits: the same verdict whether the head arrives in one
// piece or a byte at a time.
#include <gtest/gtest.h>

#include <string>

#include "http/request_head.h"

namespace corvane::server {
namespace {

// The cases below build heads exactly at these two limits and one byte past them: 8192 bytes for
// the request line and 16384 for the whole head, as the asserts in the limits test check.
constexpr HeadLimits kLimits{8 * 1024, 16 * 1024};

// A fresh scanner for each call, so the verdict comes from the full input with no state left from
// earlier scans.
HeadScan Whole(std::string_view bytes) {
    RequestHeadScanner scanner(kLimits);
    return scanner.Scan(bytes);
}

// The first verdict reached while the bytes arrive one by one.
HeadScan ByteByByte(std::string_view bytes) {
    RequestHeadScanner scanner(kLimits);
    // Each pass rescans the whole prefix seen so far, not only the new byte, on one reused
    // scanner, so any state it keeps between calls is exercised. If the bytes never settle on a
    // verdict, a value-initialised HeadScan is returned.
    for (std::size_t size = 1; size <= bytes.size(); ++size) {
        const HeadScan scan = scanner.Scan(bytes.substr(0, size));
        if (scan.state != HeadState::kIncomplete) return scan;
    }
    return {};
}

// Head(10, 0) is "GET /" (5) plus 10 'a's plus " HTTP/1.1\r\n" (11), which is 26 bytes, then
// "Host: x\r\n" (9) and the closing "\r\n" (2), 37 bytes in all. A Cookie field adds 10 bytes plus
// cookie_size.
std::string Head(std::size_t target_size, std::size_t cookie_size) {
    std::string head = "GET /" + std::string(target_size, 'a') + " HTTP/1.1\r\nHost: x\r\n";
    if (cookie_size > 0) head += "Cookie: " + std::string(cookie_size, 'c') + "\r\n";
    return head + "\r\n";
}

TEST(RequestHeadTest, LimitsHoldHoweverTheHeadArrives) {
    const std::string small = Head(10, 0);
    // "GET /" (5) and " HTTP/1.1" (9) leave 8192 - 14 = 8178 'a's, so the line without its CRLF is
    // exactly 8192 bytes.
    const std::string line_limit = "GET /" + std::string(8 * 1024 - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(line_limit.size(), 8u * 1024);
    // 37 + 10 + (16384 - 37 - 10) = 16384 bytes, blank line included.
    const std::string head_limit = Head(10, 16 * 1024 - Head(10, 0).size() - 10);
    ASSERT_EQ(head_limit.size(), 16u * 1024);
    const struct {
        const char* name;
        std::string bytes;
        HeadState state;
        std::size_t size;
    } cases[] = {
        {"small head, then a body", small + "body", HeadState::kComplete, small.size()},
        {"request line at its limit", line_limit + "\r\n\r\n", HeadState::kComplete, line_limit.size() + 4},
        {"request line one byte over", "GET /a" + line_limit.substr(5) + "\r\n\r\n", HeadState::kLineTooLong, 0},
        {"long request line, no end yet", "GET /" + std::string(9000, 'a'), HeadState::kLineTooLong, 0},
        {"head at its limit", head_limit, HeadState::kComplete, head_limit.size()},
        {"head one byte over", Head(11, 16 * 1024 - Head(10, 0).size() - 10), HeadState::kHeadTooLarge, 0},
        // A long cookie is a large head, not a long address.
        {"17 KiB cookie", Head(10, 17 * 1024), HeadState::kHeadTooLarge, 0},
        // Both within their own limits, together over the head's.
        {"7 KiB line and 10 KiB of fields", Head(7 * 1024, 10 * 1024), HeadState::kHeadTooLarge, 0},
        {"TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), HeadState::kMalformed, 0},
        {"empty method", " / HTTP/1.1\r\n\r\n", HeadState::kMalformed, 0},
        {"endless fields", Head(10, 0).substr(0, 26) + std::string(20000, 'x'), HeadState::kHeadTooLarge, 0},
    };
    // Both ways must agree on state and size. For a complete head the size is the head's length up
    // to and including the blank line, so the trailing "body" is not counted. Every rejection
    // reports 0.
    for (const auto& c : cases) {
        for (const auto& [how, scan] : {std::pair{"whole", Whole(c.bytes)}, std::pair{"byte by byte", ByteByByte(c.bytes)}}) {
            EXPECT_EQ(scan.state, c.state) << c.name << ", " << how;
            EXPECT_EQ(scan.size, c.size) << c.name << ", " << how;
        }
    }
}

// second is 17 bytes, so once the blank line arrives the reset scanner reports 19, counting
// nothing from the first head.
TEST(RequestHeadTest, ResetStartsOverForTheNextHead) {
    RequestHeadScanner scanner(kLimits);
    const std::string first = Head(10, 0);
    ASSERT_EQ(scanner.Scan(first).state, HeadState::kComplete);
    scanner.Reset();
    const std::string second = "GET /b HTTP/1.1\r\n";
    EXPECT_EQ(scanner.Scan(second).state, HeadState::kIncomplete);
    EXPECT_EQ(scanner.Scan(second + "\r\n").size, second.size() + 2);
}

}  // namespace
}  // namespace corvane::server
