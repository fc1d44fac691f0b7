// Keys through the real server: the page, issuing, using, running out, and
// what survives a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;

// A key passes when it has at least 22 characters and every character is a letter or digit (as
// std::isalnum judges it in the current locale) or an underscore; the length test alone rejects
// any shorter string.
bool IsKeyShaped(const std::string& key) {
    return key.size() >= 22 && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Every lookup here asks for the same single address, so only the key varies from request to
// request.
std::string LookupTarget(const std::string& key) { return "/getip?ip=8.8.8.8&key=" + key; }

// "今日剩余查询次数: N" at the end of a lookup reply.
long Remaining(const Reply& reply) {
    // The lookup body is GBK, so it is converted to UTF-8 before searching for the UTF-8 marker
    // text.
    const std::string text = GbkToUtf8(reply.body);
    // rfind takes the last occurrence, so it finds the count that closes the reply even if the
    // same text appears earlier in the body.
    const auto mark = text.rfind("今日剩余查询次数: ");
    // A reply without the marker gives -1, which fails an equality check against any real count
    // instead of throwing; std::stol reads the digits after the marker and stops at the first
    // non-digit.
    return mark == std::string::npos ? -1 : std::stol(text.substr(mark + std::string("今日剩余查询次数: ").size()));
}

TEST(KeyFlowTest, PageIssueAndUse) {
    // Two issues per hour lets the page and the script each get one key, so the third attempt
    // below is the one refused.
    auto server = ServerProcess::Start({"--daily-quota", "5", "--issues-per-hour", "2"});
    ASSERT_NE(server, nullptr);

    // The page must state the configured quota of 5, so it is checked against the flag rather than
    // a fixed text.
    const Reply page = Get(server->port(), "/key");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"/key\">"), std::string::npos);
    EXPECT_NE(page.body.find("每个密钥每天可查询 5 次"), std::string::npos);
    EXPECT_NE(page.body.find("https://db-ip.com"), std::string::npos);

    // The button: an HTML page that shows the key once.
    const Reply issued_page = PostKey(server->port(), false);
    // The false argument asks for the HTML reply; the later true call gets the text/plain one.
    EXPECT_EQ(issued_page.status, 200);
    // no-store keeps the page that shows the key out of any cache.
    EXPECT_EQ(issued_page.Header("Cache-Control"), "no-store");
    const std::string marker = "<code class=\"key\">";
    const auto start = issued_page.body.find(marker);
    ASSERT_NE(start, std::string::npos);
    const auto end = issued_page.body.find("</code>", start);
    // The key lies between the end of the marker and the next </code>; with the marker at 100 (18
    // characters long) and </code> at 140, this is substr(118, 22).
    const std::string shown = issued_page.body.substr(start + marker.size(), end - start - marker.size());
    EXPECT_TRUE(IsKeyShaped(shown)) << shown;

    // A script: the key alone.
    const std::string key = IssueKey(server->port());
    EXPECT_TRUE(IsKeyShaped(key)) << key;
    // Two issuances must never hand out the same key.
    EXPECT_NE(key, shown);

    // Both keys are fresh, so each one's first lookup of one address leaves 5 - 1 = 4, which shows
    // the count is kept per key.
    for (const std::string& k : {shown, key}) {
        const Reply reply = Get(server->port(), LookupTarget(k));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Remaining(reply), 4);
    }

    // A third key within the hour is refused, on the page and to scripts.
    const Reply refused_page = PostKey(server->port(), false);
    EXPECT_EQ(refused_page.status, 429);
    // The leading "0" lets std::stol parse a header without leading digits, giving 0 and failing
    // the check instead of throwing; a value of "120" reads as "0120", that is 120.
    EXPECT_GT(std::stol("0" + refused_page.Header("Retry-After")), 0);
    EXPECT_NE(refused_page.body.find("领取密钥太频繁"), std::string::npos);
    const Reply refused_plain = PostKey(server->port(), true);
    EXPECT_EQ(refused_plain.status, 429);
    // Scripts get GBK plain text, unlike the UTF-8 page.
    EXPECT_EQ(refused_plain.Header("Content-Type"), "text/plain; charset=GBK");
    // rfind(text, 0) == 0 holds only when the body starts with the error text.
    EXPECT_EQ(GbkToUtf8(refused_plain.body).rfind("错误: 这个地址领取密钥太频繁了", 0), 0u) << GbkToUtf8(refused_plain.body);
}

// A refusal names the limit that refused, so a visitor knows whether waiting
// or another network helps.
TEST(KeyFlowTest, AnIssuanceRefusalSaysWhichLimitRefused) {
    // Each case pairs a flag that sets one narrower limit to 1 with the opening text that this
    // limit's refusal must carry.
    const struct {
        const char* flag;
        const char* says;
    } limits[] = {
        {"--network-issues-per-hour", "错误: 这个网络（同一 /24 或 /48 网段）领取密钥太频繁了，请 "},
        {"--total-issues-per-hour", "错误: 本服务这一小时发放的密钥已达上限，请 "},
    };
    for (const auto& limit : limits) {
        // The per-address limit is raised to 5, so only the limit under test can refuse the second
        // issuance.
        auto server = ServerProcess::Start({"--issues-per-hour", "5", limit.flag, "1"});
        ASSERT_NE(server, nullptr);
        // This first issuance uses up the one key the limit allows, so its result is ignored.
        IssueKey(server->port());
        const Reply refused = PostKey(server->port(), true);
        EXPECT_EQ(refused.status, 429) << limit.flag;
        EXPECT_EQ(GbkToUtf8(refused.body).rfind(limit.says, 0), 0u) << GbkToUtf8(refused.body);
    }
}

TEST(KeyFlowTest, OnlyThisServicesOwnPageOrAScriptGetsAKey) {
    auto server = ServerProcess::Start({"--issues-per-hour", "100"});
    ASSERT_NE(server, nullptr);
    const Reply page = Get(server->port(), "/key");
    EXPECT_NE(page.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    // A source naming a scheme would contain "http", so its absence means the policy allows no
    // source outside the service.
    EXPECT_EQ(page.Header("Content-Security-Policy").find("http"), std::string::npos);  // no outside source
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.Header("Referrer-Policy"), "same-origin");

    // This is the exact host and port the test reaches the server by, used to build headers that
    // count as the same origin.
    const std::string self = "127.0.0.1:" + std::to_string(server->port());
    // A request with no Origin, Referer or Sec-Fetch-Site, or one naming this host exactly, gets a
    // key. A request is refused when it names another origin, uses "null", puts this host in front
    // of another name or inside another site's path, or sends a Sec-Fetch-Site other than
    // same-origin, even when its Origin matches.
    const std::pair<std::string, int> cases[] = {
        {"", 200},  // a script
        {"Origin: http://" + self + "\r\n", 200},
        {"Origin: https://" + self + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
        {"Referer: http://" + self + "/key\r\n", 200},
        {"Origin: http://evil.example\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Origin: http://" + self + ".evil.example\r\n", 403},
        {"Referer: http://evil.example/" + self + "/key\r\n", 403},
        {"Origin: http://" + self + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
        {"Sec-Fetch-Site: same-site\r\n", 403},
    };
    for (const auto& [headers, status] : cases) {
        // Every case runs under both Accept values, so the rule holds for page replies and plain
        // replies alike.
        for (const char* accept : {"text/html", "text/plain"}) {
            Connection connection(server->port());
            // The request is written by hand so the test controls every header; Connection: close
            // ends the exchange after one reply.
            connection.Send("POST /key HTTP/1.1\r\nHost: " + self + "\r\nAccept: " + accept + "\r\n" + headers +
                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
            const Reply reply = connection.ReceiveReply();
            EXPECT_EQ(reply.status, status) << headers << accept;
            // A refusal sent as HTML has to point the visitor back to the key page.
            if (status == 403 && std::string_view(accept) == "text/html") {
                EXPECT_NE(reply.body.find("密钥页面"), std::string::npos) << reply.body;
            }
        }
    }
}

// A page of the attacker's name, made to resolve to this service (DNS
// rebinding), names itself as Host and Origin alike: only the names the
// service is reached by count (by default its address and localhost).
TEST(KeyFlowTest, APageOfAnotherNameGetsNoKeyWhateverItsHost) {
    // Sends a key request with the given Host and Origin and a text/plain Accept, and returns only
    // the status.
    const auto post = [](std::uint16_t port, const std::string& host, const std::string& origin) {
        Connection connection(port);
        connection.Send("POST /key HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/plain\r\nOrigin: " + origin +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return connection.ReceiveReply().status;
    };
    auto server = ServerProcess::Start({"--issues-per-hour", "100"});
    ASSERT_NE(server, nullptr);
    const std::string port = std::to_string(server->port());
    // Host and Origin agree with each other, but they name a host the server is not reached by, so
    // the request is refused.
    EXPECT_EQ(post(server->port(), "rebind.example:" + port, "http://rebind.example:" + port), 403);
    // The origin's host is compared without regard to case, so LOCALHOST matches localhost.
    EXPECT_EQ(post(server->port(), "localhost:" + port, "http://LOCALHOST:" + port), 200);
    EXPECT_EQ(post(server->port(), "127.0.0.1:" + port, "http://127.0.0.1:" + port), 200);

    // Behind a proxy under a public name: that name, and no other.
    auto named = ServerProcess::Start({"--issues-per-hour", "100", "--public-name", "lookup.example.org,[::1]"});
    ASSERT_NE(named, nullptr);
    const std::string named_port = std::to_string(named->port());
    // A different case, a trailing dot or an explicit :443 on https still matches the public name;
    // a bracketed [::1] with the server's port matches the second name; a longer name that merely
    // begins with the public name does not.
    const std::pair<std::string, int> cases[] = {
        {"https://lookup.example.org", 200},
        {"https://Lookup.Example.Org.:443", 200},
        {"http://[::1]:" + named_port, 200},
        {"http://127.0.0.1:" + named_port, 403},
        {"https://lookup.example.org.evil.example", 403},
        {"https://evil.example", 403},
    };
    for (const auto& [origin, status] : cases) {
        // Host is always the public name, so the verdict rests on Origin alone.
        EXPECT_EQ(post(named->port(), "lookup.example.org", origin), status) << origin;
    }
}

TEST(KeyFlowTest, QuotaUsedUpAndBurstsRefused) {
    // Burst and refill are set high so that only the daily quota of 3 can refuse in this first
    // part.
    auto server = ServerProcess::Start({"--daily-quota", "3", "--burst", "100", "--refill", "100"});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    // With a quota of 3, three lookups report 2, 1 and 0 remaining.
    for (long expected = 2; expected >= 0; --expected) EXPECT_EQ(Remaining(Get(server->port(), LookupTarget(key))), expected);
    const Reply used_up = Get(server->port(), LookupTarget(key));
    EXPECT_EQ(used_up.status, 429);
    EXPECT_GT(std::stol("0" + used_up.Header("Retry-After")), 0);
    // The refusal names the configured quota, 3, in its message.
    EXPECT_NE(GbkToUtf8(used_up.body).find("今天的 3 次查询已经用完"), std::string::npos) << GbkToUtf8(used_up.body);

    // A burst of 2 with a slow refill lets two back-to-back lookups through and refuses the third
    // before the bucket refills.
    auto bursty = ServerProcess::Start({"--burst", "2", "--refill", "0.01"});
    ASSERT_NE(bursty, nullptr);
    const std::string other = IssueKey(bursty->port());
    EXPECT_EQ(Get(bursty->port(), LookupTarget(other)).status, 200);
    EXPECT_EQ(Get(bursty->port(), LookupTarget(other)).status, 200);
    const Reply too_fast = Get(bursty->port(), LookupTarget(other));
    EXPECT_EQ(too_fast.status, 429);
    EXPECT_GT(std::stol("0" + too_fast.Header("Retry-After")), 0);
    EXPECT_NE(GbkToUtf8(too_fast.body).find("查询过于频繁"), std::string::npos);
    // A list beyond what is left: the rest is named, not silently dropped.
    const std::string third = IssueKey(bursty->port());
    // Three addresses against a burst of 2: the reply is still 200 and reports 1 address left
    // unqueried.
    const Reply partial = Get(bursty->port(), "/getip?ip=8.8.8.8,1.1.1.1,9.9.9.9&key=" + third);
    EXPECT_EQ(partial.status, 200);
    EXPECT_NE(GbkToUtf8(partial.body).find("其余 1 个地址未查询"), std::string::npos) << GbkToUtf8(partial.body);
}

// Only what is answered is charged: a HEAD reply carries no answer, so the
// lookups it counted go back. (The GET behind the HEADs on one connection is
// read after their replies were written.)
TEST(KeyFlowTest, OnlyAnsweredLookupsAreCharged) {
    auto server = ServerProcess::Start({"--daily-quota", "10"});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    // The first GET of one address leaves 10 - 1 = 9.
    EXPECT_EQ(Remaining(Get(server->port(), LookupTarget(key))), 9);

    Connection connection(server->port());
    const std::string head = "HEAD /getip?ip=8.8.8.8,1.1.1.1&key=" + key + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Two pipelined HEADs of two addresses each, then a GET of one address. If the HEADs kept
    // their charges the GET would report 9 - 4 - 1 = 4; because their charges go back, it reports
    // 8.
    ASSERT_TRUE(connection.Send(head + head + "GET " + LookupTarget(key) +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // This reads until the server closes the connection, which the GET's Connection: close asks
    // for.
    const std::string all = connection.ReceiveAll();
    // HEAD replies have no body, so the last status line starts the GET's reply, and its body
    // follows the first blank line after it.
    const auto last = all.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos) << all;
    Reply get;
    // Only the body is filled in, which is all Remaining reads.
    get.body = all.substr(all.find("\r\n\r\n", last) + 4);
    EXPECT_EQ(Remaining(get), 8) << GbkToUtf8(all);

    // Nor are the HEADs' addresses counted as lookups answered: two GETs of one address each.
    std::string metrics;
    // This polls up to 100 times, 20 ms apart, until the counter reads 2. The newlines on both
    // sides match the whole metric line, so a value such as 20 does not pass.
    for (int i = 0; i < 100 && metrics.find("\ncorvane_lookups_total 2\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        metrics = Get(server->port(), "/metrics").body;
    }
    EXPECT_NE(metrics.find("\ncorvane_lookups_total 2\n"), std::string::npos) << metrics;
}

TEST(KeyFlowTest, IssuedKeySurvivesKillRightAfterIssuance) {
    auto server = ServerProcess::Start();
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    // SIGKILL comes right after issuance, so the key survives only if issuing put it on disk
    // before replying.
    server->Signal(SIGKILL);
    // The killed process is reaped before the restart opens the same store.
    server->Wait();
    // The second argument points the new process at the first one's keys database.
    auto restarted = ServerProcess::Start({}, server->keys_db());
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(Get(restarted->port(), LookupTarget(key)).status, 200);
}

TEST(KeyFlowTest, UsageIsNotLostBeyondOneFlushInterval) {
    constexpr auto kFlushInterval = 200ms;
    auto server = ServerProcess::Start({"--daily-quota", "10", "--flush-interval-ms", "200"});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(server->port(), LookupTarget(key)).status, 200);
    // What is at stake is the time itself: after one interval the uses are on disk.
    std::this_thread::sleep_for(kFlushInterval * 3);
    server->Signal(SIGKILL);
    server->Wait();
    auto restarted = ServerProcess::Start({"--daily-quota", "10"}, server->keys_db());
    ASSERT_NE(restarted, nullptr);
    // The three uses before the kill, plus this lookup after the restart, leave 10 - 4 = 6.
    EXPECT_EQ(Remaining(Get(restarted->port(), LookupTarget(key))), 10 - 4);
}

TEST(KeyFlowTest, ConcurrentClientsNeverExceedTheQuota) {
    // Six threads of 12 lookups each make 72 attempts against a quota of 40, so exactly 32 must be
    // refused.
    constexpr int kQuota = 40, kThreads = 6, kPerThread = 12;
    // A burst and refill of 1000 keep the rate limit out of the way, so every 429 must come from
    // the quota.
    auto server = ServerProcess::Start({"--daily-quota", std::to_string(kQuota), "--burst", "1000", "--refill", "1000"});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    std::atomic<int> answered{0}, refused{0}, other{0};
    std::mutex mutex;
    std::multiset<long> remaining;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Threads spread over the server's listening ports by index, so the quota must
                // hold across all of them.
                const Reply reply = Get(server->ports()[t % server->ports().size()], LookupTarget(key));
                if (reply.status == 200) {
                    ++answered;
                    // The counters are atomic, but the multiset needs the lock.
                    std::lock_guard lock(mutex);
                    remaining.insert(Remaining(reply));
                } else if (reply.status == 429) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, kQuota);
    EXPECT_EQ(refused, kThreads * kPerThread - kQuota);
    EXPECT_EQ(other, 0);
    // Every use saw its own count: 39 down to 0, each once.
    std::multiset<long> expected;
    // The expected set holds 0 through 39 once each; equal sets mean no count was reported twice
    // and none was skipped.
    for (long r = 0; r < kQuota; ++r) expected.insert(r);
    EXPECT_EQ(remaining, expected);
}

}  // namespace
}  // namespace corvane::server::testing
