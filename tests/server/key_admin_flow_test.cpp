// corvane-keys beside a running server on its SQLite store: a revoked key is
// refused with a text of its own, a restored one served again, a key's own
// quota applied, all without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_client.h"
#include "server_process.h"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;

std::string LookupTarget(const std::string& key) { return "/getip?ip=8.8.8.8&key=" + key; }

// The value of one sample of the server's /metrics (-1 when absent).
long Metric(std::uint16_t port, const std::string& sample) {
    const std::string body = Get(port, "/metrics").body;
    const auto at = body.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stol(body.substr(at + sample.size() + 2));
}

// Polls until the lookup answers `status`, for at most 2 s (the promise);
// adds the lookups answered meanwhile (200) to *answered.
bool AnswersWithin2s(std::uint16_t port, const std::string& key, int status, int* answered) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        const int got = Get(port, LookupTarget(key)).status;
        *answered += got == 200;
        if (got == status) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(KeyAdminFlow, ChangesReachARunningServerWithoutARestart) {
    auto server = ServerProcess::Start({"--flush-interval-ms", "100"});
    ASSERT_NE(server, nullptr);
    const std::string key = IssueKey(server->port());
    ASSERT_EQ(Get(server->port(), LookupTarget(key)).status, 200);
    int used = 1;  // lookups of the key answered so far
    const auto keys = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--keys-db", server->keys_db()});
        std::string output;
        EXPECT_EQ(RunKeysCommand(args, &output), 0) << output;
        return output;
    };

    keys({"revoke", key, "--reason", "leaked"});
    EXPECT_TRUE(AnswersWithin2s(server->port(), key, 403, &used));
    const Reply revoked = Get(server->port(), LookupTarget(key));
    EXPECT_EQ(GbkToUtf8(revoked.body).rfind("错误: 这个访问密钥已被停用。", 0), 0u) << GbkToUtf8(revoked.body);
    EXPECT_NE(Get(server->port(), LookupTarget(key) + "&format=json").body.find(R"("code":"revoked_key")"),
              std::string::npos);
    const Reply unknown = Get(server->port(), LookupTarget("cvk_" + std::string(28, 'a')));
    EXPECT_EQ(unknown.status, 403);
    EXPECT_EQ(GbkToUtf8(unknown.body).find("停用"), std::string::npos) << "an unknown key is told apart";
    EXPECT_GE(Metric(server->port(), R"(corvane_refusals_total{reason="revoked_key"})"), 2);
    EXPECT_EQ(Metric(server->port(), R"(corvane_key_changes_applied_total{action="revoke"})"), 1);

    keys({"restore", key});
    EXPECT_TRUE(AnswersWithin2s(server->port(), key, 200, &used));

    // Lookups were answered until each change was in: the new quota leaves 2 more.
    const std::string quota = std::to_string(used + 2);
    keys({"set-quota", key, quota});
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (Metric(server->port(), R"(corvane_key_changes_applied_total{action="set-quota"})") < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    int answered = 0;
    std::string seen;
    for (int i = 0; i < 6; ++i) {
        const Reply reply = Get(server->port(), LookupTarget(key));
        answered += reply.status == 200;
        seen += std::to_string(reply.status) + " " + GbkToUtf8(reply.body) + "\n";
    }
    EXPECT_EQ(answered, 2) << seen;
    const Reply used_up = Get(server->port(), LookupTarget(key));
    EXPECT_EQ(used_up.status, 429);
    EXPECT_NE(GbkToUtf8(used_up.body).find("今天的 " + quota + " 次查询已经用完"), std::string::npos)
        << GbkToUtf8(used_up.body);
}

}  // namespace
}  // namespace corvane::server::testing
