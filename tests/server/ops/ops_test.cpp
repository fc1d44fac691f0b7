// The operator's pieces on their own: counters and their exposition, the
// networks allowed to read them, readiness, and access log lines.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "exposition_check.h"
#include "http/reply.h"
#include "ops/access_log.h"
#include "ops/health.h"
#include "ops/metrics.h"
#include "ops/metrics_page.h"
#include "http/network_list.h"

namespace corvane::server::ops {
namespace {

using namespace std::chrono_literals;
using testing::CheckExposition;
using testing::ExpositionSample;
using testing::SampleValue;

// Every text passed here must parse as an address, because the optional result is dereferenced
// without a check.
IpAddress Address(std::string_view text) { return *ParseIpAddress(text); }

TEST(MetricsTest, ExpositionIsValidAndCountsFromManyThreads) {
    Metrics metrics;
    metrics.DataLoaded(1'780'000'000, 1500ms);
    metrics.CountReload(true);
    metrics.CountReload(false);
    metrics.ConnectionOpened();
    metrics.ConnectionOpened();
    metrics.ConnectionClosed();
    metrics.ConnectionRefused();
    // Four threads of 1000 iterations each give 4000 requests on one series and 8000 lookups, so
    // any increment lost to contention shows up as a wrong total below.
    constexpr int kThreads = 4, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&metrics] {
            for (int i = 0; i < kEach; ++i) {
                metrics.CountRequest("/getip", 200);
                // At 300 microseconds, each observation falls above the 0.00025 bound and at or
                // below 0.0005, so those two buckets read 0 and 4000 in the table below.
                metrics.CountLookups(2, 300us);
            }
        });
    }
    // Joining before Render makes every thread's increments part of the rendered text, so exact
    // equality can be expected.
    for (auto& thread : threads) thread.join();
    metrics.CountRequest("/getip", 429);
    metrics.CountOutcome(outcomes::kQuota);
    metrics.CountOutcome(outcomes::kKeyIssued);
    metrics.CountOutcome(outcomes::kKeyStoreError);
    // The empty route and an unknown path both land in the single route="other" series, which is
    // why that series is expected to read 2.
    metrics.CountRequest("", 404);        // the front's own replies and unknown paths
    metrics.CountRequest("/nowhere", 404);
    // Five seconds exceeds the last finite bound of 1, so the le="1" bucket stays at 4000 while
    // +Inf and _count become 4001, and the sum gains 5.
    metrics.CountLookups(1, 5s);          // beyond the last bound: +Inf only
    // The gauge is read through this callback when the text is rendered, so the 7 it returns
    // appears as the value of corvane_keys_held.
    metrics.WatchKeysHeld([] { return std::size_t{7}; });

    const std::string text = metrics.Render();
    std::vector<ExpositionSample> samples;
    // The checker both validates the text and fills the samples, so the value checks below read
    // what a scraper would actually parse.
    const auto problems = CheckExposition(text, &samples);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << text;

    // Derived rows, for example: lookups_total is 4000 × 2 + 1 = 8001, connections_total is 2
    // opened, and open_connections is 2 opened minus 1 closed, giving 1; reason="rate" must be
    // present even at 0.
    const struct {
        const char* name;
        const char* labels;
        double value;
    } expected[] = {
        {"corvane_requests_total", R"(route="/getip",status="200")", kThreads * kEach},
        {"corvane_requests_total", R"(route="/getip",status="429")", 1},
        {"corvane_requests_total", R"(route="other",status="404")", 2},
        {"corvane_lookups_total", "", kThreads * kEach * 2 + 1},
        {"corvane_lookup_duration_seconds_bucket", R"(le="0.00025")", 0},
        {"corvane_lookup_duration_seconds_bucket", R"(le="0.0005")", kThreads * kEach},
        {"corvane_lookup_duration_seconds_bucket", R"(le="1")", kThreads * kEach},
        {"corvane_lookup_duration_seconds_bucket", R"(le="+Inf")", kThreads * kEach + 1},
        {"corvane_lookup_duration_seconds_count", "", kThreads * kEach + 1},
        {"corvane_refusals_total", R"(reason="quota")", 1},
        {"corvane_refusals_total", R"(reason="limits")", 1},
        {"corvane_refusals_total", R"(reason="rate")", 0},
        {"corvane_keys_issued_total", "", 1},
        {"corvane_key_store_errors_total", "", 1},
        {"corvane_connections_total", "", 2},
        {"corvane_open_connections", "", 1},
        {"corvane_keys_held", "", 7},
        {"corvane_data_build_timestamp_seconds", "", 1'780'000'000},
        {"corvane_data_load_duration_seconds", "", 1.5},
        {"corvane_data_reloads_total", R"(outcome="ok")", 1},
        {"corvane_data_reloads_total", R"(outcome="failed")", 1},
    };
    // SampleValue matches the label text exactly, including order, and returns -1 for a missing
    // series, so a renamed or reordered label fails here rather than reading as zero.
    for (const auto& e : expected) EXPECT_EQ(SampleValue(samples, e.name, e.labels), e.value) << e.name << e.labels;
    // The sum is 4000 × 300e-6 = 1.2 plus the 5 s lookup, 6.2 in total; summing that many doubles
    // rounds, so a tolerance is used instead of equality.
    EXPECT_NEAR(SampleValue(samples, "corvane_lookup_duration_seconds_sum"), kThreads * kEach * 300e-6 + 5, 1e-6);
}

// Each text below breaks exactly one rule, for example a cumulative bucket falling from 2 to 1,
// and the checker must report at least one problem for each.
TEST(MetricsTest, CheckerCatchesBrokenExpositions) {
    const char* broken[] = {
        "x_total 1\n",                                                             // no TYPE
        "# TYPE x counter\nx{a=\"1\" 1\n",                                         // unclosed labels
        "# TYPE x counter\nx{a=1} 1\n",                                            // unquoted label value
        "# TYPE x counter\nx one\n",                                               // bad value
        "# TYPE x counter\nx 1\n# TYPE y gauge\ny 1\nx 2\n",                       // family split
        "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",  // not cumulative
        "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 3\n",                // +Inf differs from count
    };
    for (const char* text : broken) {
        std::vector<ExpositionSample> samples;
        // Only that some problem is reported is checked, not its wording, so rephrased messages do
        // not break this test.
        EXPECT_FALSE(CheckExposition(text, &samples).empty()) << text;
    }
}

TEST(MetricsPageTest, OnlyAllowedNetworksReadTheCounters) {
    Metrics metrics;
    std::string error;
    NetworkList allowed = NetworkList::Loopback();
    allowed.Add(*NetworkList::Parse("10.1.0.0/16,2001:db8::/32", &error));
    const std::pair<const char*, int> cases[] = {
        {"127.0.0.1", 200}, {"127.9.9.9", 200}, {"::1", 200},          {"10.1.255.1", 200}, {"2001:db8::5", 200},
        {"10.2.0.1", 403},  {"8.8.8.8", 403},   {"2001:db9::1", 403}, {"::2", 403},
    };
    for (const auto& [client, status] : cases) {
        const Reply reply = MetricsReply(metrics, allowed, Address(client));
        EXPECT_EQ(reply.status, status) << client;
        if (status == 200) {
            // The counters page is served with the 0.0.4 text exposition content type that
            // scrapers expect.
            EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
        }
    }
    // A client with no known address is refused, just like an address outside the list.
    EXPECT_EQ(MetricsReply(metrics, allowed, std::nullopt).status, 403);
}

TEST(NetworkListTest, ParsesNetworksAndRefusesNonsense) {
    std::string error;
    const auto list = NetworkList::Parse("192.168.0.0/23,8.8.8.8,fd00::/8,0.0.0.0/0", &error);
    ASSERT_TRUE(list) << error;
    for (const char* inside : {"192.168.1.255", "8.8.8.8", "fdff::1", "1.2.3.4"}) {
        EXPECT_TRUE(list->Contains(Address(inside))) << inside;
    }
    const auto narrow = NetworkList::Parse("192.168.0.0/23,8.8.8.8/32,fd00::/8", &error);
    for (const char* outside : {"192.168.2.0", "8.8.8.9", "fe00::1", "::ffff:1.2.3.4"}) {
        EXPECT_FALSE(narrow->Contains(Address(outside))) << outside;
    }
    // Rejected: empty input, prefix lengths beyond 32 or 128, a missing, signed or trailing-junk
    // length, a three-part address, a trailing comma and a host name.
    for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0/8", "10.0.0.0/8,",
                            "example.com", "10.0.0.0/-1"}) {
        EXPECT_FALSE(NetworkList::Parse(bad, &error)) << bad;
    }
}

TEST(ReadinessTest, ReadyOnlyWhenEveryCheckPasses) {
    const ReadinessCheck good{"data", [](std::string*) { return true; }};
    const ReadinessCheck bad{"key store", [](std::string* reason) {
                                 *reason = "disk I/O error";
                                 return false;
                             }};
    // When every check passes, the reply is 200 with the bare body "ready".
    const Reply ready = ReadinessReply({good, good});
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ready\n");
    // One failing check makes the reply 503, and the body names that check and the reason its
    // callback wrote.
    const Reply not_ready = ReadinessReply({good, bad});
    EXPECT_EQ(not_ready.status, 503);
    EXPECT_EQ(not_ready.body, "not ready\nkey store: disk I/O error\n");
    // Liveness answers "ok" without running any readiness check.
    EXPECT_EQ(HealthReply().body, "ok\n");
}

TEST(AccessLogTest, KeysAreCutToTheirPrefix) {
    // Values of key parameters keep their first 8 characters followed by "..."; a percent-encoded
    // name is caught too, while a 5-character value, a different name such as keys and a path
    // without a query pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/getip?ip=8.8.8.8&key=cvk_0123456789abcdefghijklmnopq", "/getip?ip=8.8.8.8&key=cvk_0123..."},
        {"/getip?key=cvk_0123456789abcdefghijklmnopq&ip=1.1.1.1", "/getip?key=cvk_0123...&ip=1.1.1.1"},
        {"/getip?%6Bey=cvk_0123456789abcd&key=secretsecret", "/getip?%6Bey=cvk_0123...&key=secretse..."},
        {"/getip?key=short", "/getip?key=short"},
        {"/getip?keys=notakey12345", "/getip?keys=notakey12345"},
        {"/key", "/key"},
    };
    for (const auto& [target, logged] : cases) EXPECT_EQ(MaskKeys(target), logged) << target;
}

TEST(AccessLogTest, KeyShapedTokensAreCutAnywhere) {
    // Cutting works on any text, in place: cvk_ in any letter case or written as cvk%5f, inside
    // paths, quotes or a user agent, each token cut separately; tokens of 8 characters or fewer,
    // such as cvk_0123, are kept whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/getip/?ip=1.1.1.1&key=cvk_0123456789abcdefghijklmnopq", "/getip/?ip=1.1.1.1&key=cvk_0123..."},
        {"/getIp?k2y=cvk_0123456789abcdef HTTP/1.1", "/getIp?k2y=cvk_0123... HTTP/1.1"},
        {"/cvk_0123456789abcdef/x", "/cvk_0123.../x"},
        {"\"http://a/?key=CVK_0123456789abcdef\" \"agent cvk%5f0123456789abcdef\"",
         "\"http://a/?key=CVK_0123...\" \"agent cvk%5f0123...\""},
        {"two cvk_aaaaaaaaaa,cvk_bbbbbbbbbb", "two cvk_aaaa...,cvk_bbbb..."},
        {"short cvk_0123 cvk_ cvk cv", "short cvk_0123 cvk_ cvk cv"},
    };
    for (const auto& [text, logged] : cases) {
        std::string line = text;
        CutKeyTokens(&line);
        EXPECT_EQ(line, logged) << text;
    }
}

TEST(AccessLogTest, CombinedAndJsonLines) {
    std::string error;
    const std::string path = ::testing::TempDir() + "/corvane-access-log-test.log";
    // Both logs are opened on the same path; only Format is compared, so neither relies on what
    // the other writes to the file.
    const auto combined = AccessLog::Open(path, AccessLogFormat::kCombined, &error);
    const auto json = AccessLog::Open(path, AccessLogFormat::kJson, &error);
    ASSERT_TRUE(combined && json) << error;

    RequestRecord record;
    record.method = "GET";
    record.target = "/getip?ip=8.8.8.8&key=cvk_0123456789abcdefghijklmnopq";
    record.user_agent = "curl/7.88 \"quoted\"";
    record.client = Address("192.0.2.7");
    record.status = 200;
    record.body_bytes = 123;
    record.route = "/getip";
    record.elapsed = 1234us;
    constexpr std::time_t kTime = 1'781'270'143;  // 2026-06-12 13:15:43 UTC
    // Combined form: the key is cut, the missing Referer shows as "-", the quotes in the user
    // agent are escaped as \x22, and 1234 microseconds is written as 0.001234 seconds.
    EXPECT_EQ(combined->Format(record, kTime),
              "192.0.2.7 - - [12/Jun/2026:13:15:43 +0000] \"GET /getip?ip=8.8.8.8&key=cvk_0123... HTTP/1.1\" 200 123 "
              "\"-\" \"curl/7.88 \\x22quoted\\x22\" 0.001234");

    // The JSON form carries the same facts as typed fields, with the time in UTC as ISO 8601 and
    // the duration in seconds as a double.
    const auto line = boost::json::parse(json->Format(record, kTime)).as_object();
    EXPECT_EQ(line.at("time"), "2026-06-12T13:15:43Z");
    EXPECT_EQ(line.at("client"), "192.0.2.7");
    EXPECT_EQ(line.at("target"), "/getip?ip=8.8.8.8&key=cvk_0123...");
    EXPECT_EQ(line.at("status"), 200);
    EXPECT_EQ(line.at("bytes"), 123);
    EXPECT_EQ(line.at("route"), "/getip");
    EXPECT_DOUBLE_EQ(line.at("duration").as_double(), 0.001234);

    // Before the head was read (a timeout): no request line to show.
    RequestRecord early;
    early.status = 408;
    early.elapsed = 10s;
    // A record with no client, method or target logs "-" for the client and the request line, and
    // 0 body bytes.
    EXPECT_NE(combined->Format(early, kTime).find("- - - [12/Jun/2026:13:15:43 +0000] \"-\" 408 0"), std::string::npos);
    // Opening fails when the file's directory does not exist.
    EXPECT_FALSE(AccessLog::Open("/nonexistent/dir/log", AccessLogFormat::kCombined, &error));

    // A key in a mistyped target, the Referer or the User-Agent is cut too.
    RequestRecord stray = record;
    // /getIp is not the route that MaskKeys handles, so only the token cutting can shorten this
    // key, and likewise the keys in the Referer and User-Agent.
    stray.target = "/getIp?ip=8.8.8.8&key=cvk_0123456789abcdefghijklmnopq";
    stray.referer = "http://example.com/?k=cvk_abcdefghijklmnopqrstuvwxyz";
    stray.user_agent = "bot cvk_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (const auto* log : {combined.get(), json.get()}) {
        const std::string text = log->Format(stray, kTime);
        // Searching for 9-character prefixes proves each key was cut, since at most 8 characters
        // of a key survive.
        EXPECT_EQ(text.find("cvk_01234"), std::string::npos) << text;
        EXPECT_EQ(text.find("cvk_abcde"), std::string::npos) << text;
        EXPECT_EQ(text.find("cvk_ABCDE"), std::string::npos) << text;
    }
}

// A log whose reader stalls (a pipe nobody drains): writing never waits,
// lines beyond the queue are dropped and counted, and what does reach the
// reader is whole lines.
TEST(AccessLogTest, AStalledReaderCostsLinesNeverAWait) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    std::string error;
    constexpr std::size_t kQueueBytes = 16 * 1024;
    // Opening through /proc/self/fd sends the log into the pipe's write end, and the queue is
    // capped at 16 KiB, well below the 5000 lines written.
    auto log = AccessLog::Open("/proc/self/fd/" + std::to_string(pipe_fds[1]), AccessLogFormat::kCombined, &error,
                               kQueueBytes);
    ASSERT_TRUE(log) << error;
    RequestRecord record;
    record.method = "GET";
    record.target = "/getip?ip=8.8.8.8";
    record.status = 200;
    // Far more than the pipe (64 KiB) and the queue hold.
    constexpr int kLines = 5000;
    // Writing runs on another thread, so a Write that blocked would show up as the timeout below
    // instead of hanging the whole test.
    auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) log->Write(record);
    });
    // The writer's result is taken before any reader exists; after that, reading may unblock the
    // writer and hide a wait.
    const bool returned = writing.wait_for(60s) == std::future_status::ready;
    // The reader wakes up, which also frees a writer that did wait, and
    // reads to the end: the log's last line written and its file closed.
    std::string read;
    // The reader drains until end of file, which comes only once both write ends are closed: the
    // log's own end and this test's pipe_fds[1].
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) read.append(buffer, n);
    });
    // Waiting again is needed when the timed wait expired, so the writer has stopped before
    // Dropped and the reset.
    writing.wait();
    EXPECT_TRUE(returned) << "Write() waited for the log's reader";
    const std::uint64_t dropped = log->Dropped();
    // 5000 lines exceed the 64 KiB pipe plus the 16 KiB queue, so some lines must have been
    // dropped.
    EXPECT_GT(dropped, 0u);
    // Destroying the log flushes its queue into the now-drained pipe and closes its descriptor.
    log.reset();  // writes what is still queued
    ::close(pipe_fds[1]);
    reader.join();
    ::close(pipe_fds[0]);

    std::size_t lines = 0;
    for (std::size_t at = 0; at < read.size();) {
        const std::size_t end = read.find('\n', at);
        // Each line must end in a newline; a fragment left at the end would mean a line was
        // written only in part.
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        const std::string_view line(read.data() + at, end - at);
        // The record has no client, so every line starts with "- - - [".
        EXPECT_TRUE(line.starts_with("- - - [") && line.find("] \"GET /getip?ip=8.8.8.8 HTTP/1.1\" 200 0 ") != line.npos)
            << line;
        ++lines;
        at = end + 1;
    }
    // Every line either reached the reader whole or was counted as dropped, so the two together
    // must equal the 5000 written.
    EXPECT_EQ(lines + dropped, std::size_t(kLines));
}

}  // namespace
}  // namespace corvane::server::ops
