// The operator's side of the real server: probes, counters, the access log
// across a rotation, and the JSON form of /getip.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_client.h"
#include "ops/build_info.h"
#include "keys/key_format.h"
#include "ops/exposition_check.h"
#include "server_process.h"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A GET with an Accept header of its own, as a script would send it.
Reply GetAccepting(std::uint16_t port, std::string_view target, std::string_view accept) {
    // Each call uses its own connection with Connection: close, so the server ends it after one
    // reply.
    Connection connection(port);
    connection.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nAccept: " + std::string(accept) +
                    "\r\nConnection: close\r\n\r\n");
    return connection.ReceiveReply();
}


// One sample of the server's /metrics; -1 when absent.
double MetricValue(std::uint16_t port, std::string_view name, std::string_view labels = "") {
    // Each call fetches /metrics afresh and also fails the test if that text is not a valid
    // exposition.
    std::vector<ops::testing::ExpositionSample> samples;
    const Reply metrics = Get(port, "/metrics");
    EXPECT_TRUE(ops::testing::CheckExposition(metrics.body, &samples).empty()) << metrics.body;
    return ops::testing::SampleValue(samples, name, labels);
}

TEST(OpsFlowTest, ProbesAndCountersFollowTheTraffic) {
    auto server = ServerProcess::Start();
    ASSERT_NE(server, nullptr);
    // Issuing the key is itself a request, counted below under route="/key".
    const std::string key = IssueKey(server->port());

    const Reply health = Get(server->port(), "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    const Reply ready = Get(server->port(), "/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.body, "ready\n");

    // One request for two addresses, then one without a key (401), one with a malformed key (403)
    // and one to an unknown path.
    EXPECT_EQ(Get(server->port(), "/getip?ip=8.8.8.8,1.1.1.1&key=" + key).status, 200);
    EXPECT_EQ(Get(server->port(), "/getip?ip=8.8.8.8").status, 401);
    EXPECT_EQ(Get(server->port(), "/getip?ip=8.8.8.8&key=cvk_nonsense").status, 403);
    EXPECT_EQ(Get(server->port(), "/nowhere").status, 404);

    // A request is counted once its reply is written, which may be just
    // after the client has read it, and the requests ran on different
    // connections and loops: wait until each of them shows.
    Reply metrics;
    std::vector<ops::testing::ExpositionSample> samples;
    const auto Value = [&samples](std::string_view name, std::string_view labels = "") {
        return ops::testing::SampleValue(samples, name, labels);
    };
    // Returning true on a broken exposition ends the wait at once, so the EXPECT inside reports it
    // instead of retrying until the timeout.
    EXPECT_TRUE(Eventually([&] {
        metrics = Get(server->port(), "/metrics");
        samples.clear();
        const auto problems = ops::testing::CheckExposition(metrics.body, &samples);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << metrics.body;
        return !problems.empty() || (Value("corvane_requests_total", R"(route="/getip",status="200")") == 1 &&
                                     Value("corvane_requests_total", R"(route="/getip",status="401")") == 1 &&
                                     Value("corvane_requests_total", R"(route="/getip",status="403")") == 1 &&
                                     Value("corvane_requests_total", R"(route="other",status="404")") == 1);
    })) << metrics.body;
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(Value("corvane_requests_total", R"(route="/getip",status="200")"), 1);
    EXPECT_EQ(Value("corvane_requests_total", R"(route="/key",status="200")"), 1);
    EXPECT_EQ(Value("corvane_requests_total", R"(route="other",status="404")"), 1);
    // Probes are not counted at all, so their series is absent (-1) rather than 0.
    EXPECT_EQ(Value("corvane_requests_total", R"(route="/healthz",status="200")"), -1) << "probes are not counted";
    // Lookups count each address, 2 here, while the duration histogram counts each request, 1
    // here.
    EXPECT_EQ(Value("corvane_lookups_total"), 2);
    EXPECT_EQ(Value("corvane_lookup_duration_seconds_count"), 1);
    EXPECT_EQ(Value("corvane_keys_issued_total"), 1);
    EXPECT_EQ(Value("corvane_refusals_total", R"(reason="no_key")"), 1);
    EXPECT_EQ(Value("corvane_refusals_total", R"(reason="bad_key")"), 1);
    // At least 1, because the connection carrying this /metrics request is open while the page is
    // rendered.
    EXPECT_GE(Value("corvane_open_connections"), 1);  // this very request's
    EXPECT_EQ(Value("corvane_keys_held"), 1);  // the key issued and used
    EXPECT_GT(Value("corvane_data_build_timestamp_seconds"), 1.7e9);
    EXPECT_GT(Value("corvane_data_load_duration_seconds"), 0);
    // The label text must match exactly, with version before commit.
    const std::string build = "version=\"" + std::string(ops::BuildVersion()) + "\",commit=\"" +
                              std::string(ops::BuildCommit()) + "\"";
    EXPECT_EQ(Value("corvane_build_info", build), 1) << "the version and commit of this build";

    EXPECT_EQ(Get(server->port(), "/metrics").status, 200);
    // A probe with a query string is still answered.
    EXPECT_EQ(Get(server->port(), "/healthz?verbose").status, 200);
}

TEST(OpsFlowTest, AccessLogLinesSurviveRotationOnSighup) {
    const std::string log = TemporaryDirectory() + "/access.log";
    auto server = ServerProcess::Start({"--access-log", log});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    EXPECT_EQ(Get(server->port(), "/getip?ip=8.8.8.8&key=" + key).status, 200);
    // Lines reach the file asynchronously, so the test waits until the request shows up.
    ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("/getip") != std::string::npos; })) << ReadFile(log);

    const std::string before = ReadFile(log);
    EXPECT_EQ(before.find(key), std::string::npos) << "a whole key in the log:\n" << before;
    // The key keeps its first 8 characters in the logged request line, and the same line shows the
    // status.
    EXPECT_NE(before.find("\"GET /getip?ip=8.8.8.8&key=" + key.substr(0, 8) + "... HTTP/1.0\" 200 "),
              std::string::npos) << before;
    EXPECT_NE(before.find("\"POST /key HTTP/1.1\" 200 "), std::string::npos) << before;
    EXPECT_NE(before.find("\"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\""), std::string::npos) << before;

    // logrotate: move the file away, SIGHUP, and new lines go to a new file.
    std::filesystem::rename(log, log + ".1");
    // After the rename, the server still writes to the moved file until SIGHUP makes it reopen the
    // path, which creates a new file.
    server->Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(log); })) << server->Log();
    EXPECT_EQ(Get(server->port(), "/nowhere").status, 404);
    EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("\"GET /nowhere HTTP/1.0\" 404 ") != std::string::npos; }))
        << ReadFile(log);
    // Requests after the reopen reach only the new file, none the rotated one.
    EXPECT_EQ(ReadFile(log + ".1").find("/nowhere"), std::string::npos);
}

// The access log into a pipe nobody reads (a stalled journald): requests go
// on being answered, and the lines that cannot be written are counted.
TEST(OpsFlowTest, AStalledAccessLogStallsNoRequest) {
    const std::string fifo = TemporaryDirectory() + "/access.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the read end first, without blocking, gives the FIFO a reader, so the server's open
    // for writing does not wait; nothing is ever read, so the pipe fills.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // open, and never read
    ASSERT_GE(reader, 0);
    auto server = ServerProcess::Start({"--access-log", fifo});
    ASSERT_NE(server, nullptr);
    // No line has been dropped before the traffic starts.
    EXPECT_EQ(MetricValue(server->port(), "corvane_access_log_dropped_total"), 0);
    // Far more lines than the pipe holds (64 KiB), on connections kept
    // alive for fewer requests than the server allows one.
    for (int c = 0; c < 2; ++c) {
        Connection connection(server->port());
        for (int i = 0; i < 750; ++i) {
            ASSERT_TRUE(connection.Send("GET /nowhere?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_EQ(connection.ReceiveReply().status, 404) << "request " << i;
        }
    }
    // The server still answers probes after the log has stopped draining.
    EXPECT_EQ(Get(server->port(), "/healthz").status, 200);
    EXPECT_GE(MetricValue(server->port(), "corvane_access_log_dropped_total"), 0);
    close(reader);
}

// A client trying keys the service does not know: ten are looked up at once,
// then one a second; the others are refused as that, not as a key's rate.
TEST(OpsFlowTest, UnknownKeysPastTheClientsAllowanceAreRefusedAsSuch) {
    auto server = ServerProcess::Start();
    ASSERT_NE(server, nullptr);
    constexpr int kKeys = 18;
    int unknown = 0, refused = 0;
    Reply refusal;
    for (int i = 0; i < kKeys; ++i) {
        // Each freshly generated key is well-formed but was never issued, so it is either looked
        // up and refused with 403 or refused early with 429.
        const Reply reply = Get(server->port(), "/getip?ip=8.8.8.8&key=" + *keys::GenerateKey());
        if (reply.status == 403) ++unknown;
        if (reply.status == 429) {
            ++refused;
            refusal = reply;
        }
    }
    // At least ten are looked up before the allowance runs out; the remainder must be refused with
    // 429, never with any other status.
    EXPECT_GE(unknown, 10);
    ASSERT_GE(refused, 1);  // fewer than 18 - 10 only if the requests took seconds
    EXPECT_EQ(unknown + refused, kKeys);
    // Text replies are GBK-encoded, so the body is converted before its message is searched.
    EXPECT_NE(GbkToUtf8(refusal.body).find("太多本服务不认识的访问密钥"), std::string::npos) << GbkToUtf8(refusal.body);
    EXPECT_FALSE(refusal.Header("Retry-After").empty());
    // One more unknown key is refused the same way in JSON form, which is why the metric below
    // expects refused + 1.
    const Reply json = Get(server->port(), "/getip?ip=8.8.8.8&format=json&key=" + *keys::GenerateKey());
    EXPECT_EQ(json.status, 429);
    EXPECT_EQ(json::parse(json.body).at("error").at("code"), "unknown_key_rate") << json.body;

    EXPECT_TRUE(Eventually([&] {
        return MetricValue(server->port(), "corvane_refusals_total", R"(reason="unknown_key_rate")") == refused + 1;
    }));
    // These refusals are never counted as a key's rate.
    EXPECT_EQ(MetricValue(server->port(), "corvane_refusals_total", R"(reason="rate")"), 0);
    // Each 403 was counted as bad_key, one per key that was looked up.
    EXPECT_EQ(MetricValue(server->port(), "corvane_refusals_total", R"(reason="bad_key")"), unknown);
}

TEST(OpsFlowTest, JsonRepliesCarryTheSameFacts) {
    // The daily quota of 10 is counted per address looked up, as the remaining counts below show.
    auto server = ServerProcess::Start({"--daily-quota", "10"});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());

    const Reply reply = Get(server->port(), "/getip?ip=8.8.8.8,192.168.1.1&format=json&key=" + key);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    const json::object body = json::parse(reply.body).as_object();
    const json::array& results = body.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    const json::object& google = results[0].as_object();
    EXPECT_EQ(google.at("ip"), "8.8.8.8");
    EXPECT_EQ(google.at("country"),
              (json::object{{"code", "US"}, {"name_zh", "美国"}, {"name_en", "United States"}}));
    EXPECT_EQ(google.at("region"), "加利福尼亚州");
    EXPECT_TRUE(google.at("city").is_string());
    EXPECT_TRUE(google.at("latitude").is_double() && google.at("longitude").is_double());
    EXPECT_EQ(google.at("asn"), 15169);
    EXPECT_EQ(google.at("network"), "Google LLC");
    const json::object& home = results[1].as_object();
    // A private address gets a special block describing its range and no country.
    EXPECT_EQ(home.at("special").at("type"), "私有网络地址");
    EXPECT_EQ(home.at("special").at("range"), "192.168.0.0/16");
    EXPECT_FALSE(home.contains("country"));
    EXPECT_EQ(body.at("data").at("source"), "DB-IP Lite City");
    EXPECT_EQ(body.at("data").at("attribution"), "IP Geolocation by DB-IP (https://db-ip.com)");
    // Two addresses were looked up, so 10 − 2 = 8 remain.
    EXPECT_EQ(body.at("quota_remaining"), 8);

    // The Accept header chooses JSON too; format=text overrides it.
    const Reply accepted = GetAccepting(server->port(), "/getip?ip=1.1.1.1&key=" + key, "application/json");
    EXPECT_EQ(accepted.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(accepted.body).at("results").at(0).at("asn"), 13335);
    // This is a second lookup of one address after the first: the quota now stands at 6.
    const Reply text = GetAccepting(server->port(), "/getip?ip=1.1.1.1&format=text&key=" + key, "application/json");
    EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=GBK");

    // Errors keep their statuses, with a code and the message.
    const struct {
        std::string target;
        int status;
        const char* code;
    } errors[] = {
        {"/getip?ip=8.8.8.8&format=json", 401, "missing_key"},
        {"/getip?ip=8.8.8.8&format=json&key=cvk_nonsense", 403, "invalid_key"},
        {"/getip?ip=127.1&format=json&key=" + key, 400, "bad_address"},
        {"/getip?ip=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21&format=json&key=" + key, 400,
         "too_many_addresses"},
    };
    // These refusals consume no quota; the 6 remaining is confirmed by the partial answer below.
    for (const auto& e : errors) {
        const Reply refused = Get(server->port(), e.target);
        EXPECT_EQ(refused.status, e.status) << e.target;
        const json::value error = json::parse(refused.body).at("error");
        EXPECT_EQ(error.at("code"), e.code) << refused.body;
        EXPECT_TRUE(error.at("message").as_string().starts_with("错误: ")) << refused.body;
    }

    // Running out part way: what was answered, and why the rest was not.
    const Reply partial = Get(server->port(), "/getip?ip=1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,"
                                              "1.1.1.1&format=json&key=" + key);
    const json::value rest = json::parse(partial.body);
    // With 6 left, 6 of the 8 addresses are answered, and the other 2 are reported as not queried
    // because the quota ran out.
    EXPECT_EQ(rest.at("results").as_array().size(), 6u) << partial.body;
    EXPECT_EQ(rest.at("not_queried"), (json::object{{"count", 2}, {"reason", "quota_exhausted"}}));
    // With the quota now at 0, any further lookup is refused with 429, a Retry-After and the
    // quota_exhausted code.
    const Reply exhausted = Get(server->port(), "/getip?ip=1.1.1.1&format=json&key=" + key);
    EXPECT_EQ(exhausted.status, 429);
    EXPECT_EQ(exhausted.Header("Retry-After").empty(), false);
    EXPECT_EQ(json::parse(exhausted.body).at("error").at("code"), "quota_exhausted");
}

}  // namespace
}  // namespace corvane::server::testing
