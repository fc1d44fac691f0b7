// Real corvane-server processes sharing one PostgreSQL key store (the program
// runs under scripts/with-postgres, which starts a throwaway cluster): keys
// and quotas across instances, an instance killed, the database stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUri = "postgresql://";  // PGHOST and the rest from the environment

std::string LookupTarget(const std::string& key) { return "/getip?ip=8.8.8.8&key=" + key; }

bool HavePostgres() { return std::getenv("PGHOST") != nullptr; }

// The run's own cluster (scripts/with-postgres names it), stopped or started
// under the running servers.
bool Cluster(const char* action) {
    const char* cluster = std::getenv("CORVANE_PG_CLUSTER");
    if (cluster == nullptr) return false;
    const std::string command = std::string("pg_ctlcluster ") + cluster + " " + action + " -m fast >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The suite's tests share one database and issue their keys from one
// address: the issuance limits are lifted out of their way.
std::unique_ptr<ServerProcess> StartOnPostgres(int quota) {
    return ServerProcess::Start({"--daily-quota", std::to_string(quota), "--burst", "100000", "--refill", "100000",
                                 "--flush-interval-ms", "100", "--issues-per-hour", "1000",
                                 "--network-issues-per-hour", "1000"},
                                kUri);
}

// The output of a shell command, its last newline dropped.
std::string Output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        pclose(pipe);
    }
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The cluster's server frozen whole (SIGSTOP to the postmaster and its
// processes) for the object's life: connections are accepted by the kernel
// and nothing answers, as with a server stuck on a dead disk.
class FrozenPostgres {
public:
    FrozenPostgres() {
        const std::string data = Output("psql -XtAc 'SHOW data_directory' 2>/dev/null");
        const std::string postmaster = Output("head -n 1 '" + data + "/postmaster.pid' 2>/dev/null");
        if (postmaster.empty()) return;
        pids_.push_back(std::stoi(postmaster));
        std::istringstream children(Output("pgrep -P " + postmaster));
        for (int pid; children >> pid;) pids_.push_back(pid);
        for (const int pid : pids_) kill(pid, SIGSTOP);
    }
    ~FrozenPostgres() {
        for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) kill(*pid, SIGCONT);
    }
    bool frozen() const { return !pids_.empty(); }

private:
    std::vector<int> pids_;
};

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class KeyClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL here: run under scripts/with-postgres";
    }
};

TEST_F(KeyClusterTest, StartWithABadStoreEndsWithOneLineAndExitCodeOne) {
    auto sqlite_server = ServerProcess::Start();  // something that listens and is not PostgreSQL
    ASSERT_NE(sqlite_server, nullptr);
    const std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "5432";
    const struct {
        std::string uri;
        std::string said;
    } cases[] = {
        {"postgresql://[::1/keys", "bad PostgreSQL URI"},
        {"postgresql://postgres:wrong@127.0.0.1:" + port + "/postgres", "password authentication failed"},
        {"postgresql://127.0.0.1:" + std::to_string(sqlite_server->port()) + "/keys", "127.0.0.1"},
    };
    for (const auto& bad : cases) {
        std::string log;
        const int status = RunServerToExit({"--keys-db", bad.uri}, &log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << bad.uri << ": " << status;
        EXPECT_EQ(Count(log, "\n"), 1u) << log;
        EXPECT_EQ(log.rfind("corvane-server: key store: ", 0), 0u) << log;
        EXPECT_NE(log.find(bad.said), std::string::npos) << log;
        EXPECT_EQ(log.find("wrong"), std::string::npos) << "the password is shown: " << log;
    }
}

TEST_F(KeyClusterTest, KeysAndQuotaHoldAcrossTwoInstances) {
    constexpr int kQuota = 60;
    auto a = StartOnPostgres(kQuota);
    auto b = StartOnPostgres(kQuota);
    ASSERT_TRUE(a && b);
    const std::string key = IssueKey(a->port());
    ASSERT_EQ(Get(b->port(), LookupTarget(key)).status, 200);  // issued on A, accepted on B at once

    std::atomic<int> answered{1}, refused{0}, other{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                const ServerProcess& server = t % 2 == 0 ? *a : *b;
                for (int i = 0; i < 30; ++i) {
                    const int status = Get(server.port(i % server.ports().size()), LookupTarget(key)).status;
                    if (status == 200) {
                        ++answered;
                    } else if (status == 429) {
                        ++refused;
                    } else {
                        ++other;
                    }
                }
            });
        }
    }
    EXPECT_EQ(other, 0);
    // Demand beyond the quota never gets more than the quota; what an instance
    // may still hold when its demand ends is at most two blocks (a quarter of
    // what was left, each), and an idle lease goes back within seconds.
    EXPECT_LE(answered, kQuota);
    EXPECT_GE(answered, kQuota / 2);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (answered < kQuota && std::chrono::steady_clock::now() < deadline) {
        for (const ServerProcess* server : {a.get(), b.get()}) {
            if (Get(server->port(), LookupTarget(key)).status == 200) ++answered;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, kQuota);
    EXPECT_EQ(Get(a->port(), LookupTarget(key)).status, 429);
    EXPECT_EQ(Get(b->port(), LookupTarget(key)).status, 429);
}

TEST_F(KeyClusterTest, KillingOneInstanceMidLoadLosesNoKeyAndNoQuota) {
    constexpr int kQuota = 200;
    auto a = StartOnPostgres(kQuota);
    auto b = StartOnPostgres(kQuota);
    ASSERT_TRUE(a && b);
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(IssueKey(a->port()));
    ASSERT_EQ(keys.back().empty(), false);

    std::atomic<bool> a_dead{false};
    std::atomic<int> answered{0}, b_failed{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const bool on_a = t % 2 == 0;
                for (int i = 0; i < 100; ++i) {
                    if (on_a && a_dead) return;
                    const int status = Get((on_a ? *a : *b).port(), LookupTarget(keys[0])).status;
                    if (status == 200) ++answered;
                    if (!on_a && status != 200 && status != 429) ++b_failed;
                }
            });
        }
        std::this_thread::sleep_for(300ms);
        a->Signal(SIGKILL);
        a_dead = true;
    }
    a->Wait();
    EXPECT_LE(answered, kQuota);
    EXPECT_EQ(b_failed, 0);
    // The keys issued on A all answer on B (the loaded one may have used its day up).
    EXPECT_NE(Get(b->port(), LookupTarget(keys[0])).status, 403);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(Get(b->port(), LookupTarget(keys[i])).status, 200);
}

TEST_F(KeyClusterTest, DatabaseStoppedAndStartedUnderLoad) {
    auto a = StartOnPostgres(100000);
    auto b = StartOnPostgres(100000);
    ASSERT_TRUE(a && b);
    const std::string held = IssueKey(a->port());
    const std::string unseen = IssueKey(b->port());  // A has never seen it
    ASSERT_EQ(Get(a->port(), LookupTarget(held)).status, 200);

    std::atomic<bool> stop{false};
    std::atomic<int> load_other{0};
    std::jthread load([&] {
        while (!stop) {
            const int status = Get(a->port(1), LookupTarget(held)).status;
            if (status != 200 && status != 503) ++load_other;
        }
    });

    ASSERT_TRUE(Cluster("stop"));
    // What needs no store still answers at once on a kept-alive connection.
    Connection page(a->port(2));
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(page.Send("GET /key HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(page.ReceiveReply().status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "an event loop stalled";
    }
    const Reply refused = Get(a->port(), LookupTarget(unseen));
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(GbkToUtf8(refused.body).find("错误: 密钥服务暂时不可用"), std::string::npos);
    EXPECT_EQ(PostKey(a->port(), true).status, 503);

    ASSERT_TRUE(Cluster("start"));
    // Back within seconds: the longest back-off between tries is 2 s.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return Get(a->port(), LookupTarget(unseen)).status == 200; }, 5s))
        << "no recovery within 5 s";
    std::printf("lookups needing the store answered again %.1f s after it started\n", SecondsSince(started));
    EXPECT_FALSE(IssueKey(a->port()).empty());
    stop = true;
    load.join();
    EXPECT_EQ(load_other, 0);
    const std::string log = a->Log();
    EXPECT_EQ(Count(log, "lost the store"), 1u) << log;
    EXPECT_EQ(Count(log, "the store answers again"), 1u) << log;
}

// An idle instance (no request needs the store) tells its balancer within
// seconds that the store is gone, and that it is back.
TEST_F(KeyClusterTest, ReadinessFollowsTheStoreWithoutTraffic) {
    auto a = StartOnPostgres(1000);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(Get(a->port(), "/readyz").status, 200);
    ASSERT_TRUE(Cluster("stop"));
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return Get(a->port(), "/readyz").status == 503; }, 10s));
    std::printf("not ready %.1f s after the store stopped\n", SecondsSince(since));
    ASSERT_TRUE(Cluster("start"));
    since = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return Get(a->port(), "/readyz").status == 200; }, 10s));
    std::printf("ready %.1f s after the store started\n", SecondsSince(since));
}

// With the store frozen, a lookup that needs it gets 503 within the store's
// timeout, the instance turns not ready, and SIGTERM still ends it within
// 15 s, saying what it could not settle.
TEST_F(KeyClusterTest, AStopWithTheStoreFrozenEndsInTimeAndSaysWhatWasNotSettled) {
    auto a = StartOnPostgres(100000);
    ASSERT_NE(a, nullptr);
    const std::string held = IssueKey(a->port());
    std::string unseen;  // issued elsewhere: this instance must ask the store
    {
        auto b = StartOnPostgres(100000);
        ASSERT_NE(b, nullptr);
        unseen = IssueKey(b->port());
    }
    ASSERT_EQ(Get(a->port(), LookupTarget(held)).status, 200);  // a lease held, to settle at the stop

    FrozenPostgres frozen;
    ASSERT_TRUE(frozen.frozen());
    auto since = std::chrono::steady_clock::now();
    const Reply refused = Get(a->port(), LookupTarget(unseen));
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.Header("Retry-After"), "");
    std::printf("a lookup needing the frozen store answered %d in %.1f s\n", refused.status, SecondsSince(since));
    EXPECT_TRUE(Eventually([&] { return Get(a->port(), "/readyz").status == 503; }, 10s));

    since = std::chrono::steady_clock::now();
    a->Signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(a->WaitFor(15s, &status)) << "still running 15 s after SIGTERM";
    std::printf("SIGTERM to exit with the store frozen: %.1f s\n", SecondsSince(since));
    EXPECT_NE(a->Log().find("not handed back"), std::string::npos) << a->Log();
}

// The value of one sample of an instance's /metrics (-1 when absent).
long Metric(std::uint16_t port, const std::string& sample) {
    const std::string body = Get(port, "/metrics").body;
    const auto at = body.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stol(body.substr(at + sample.size() + 2));
}

std::string RunKeys(std::vector<std::string> args) {
    args.insert(args.begin(), {"--keys-db", kUri});
    std::string output;
    EXPECT_EQ(RunKeysCommand(args, &output), 0) << output;
    return output;
}

// An operator's change reaches every instance within 2 s, under load: what
// each answers from its lease in memory is refused once the change is in.
TEST_F(KeyClusterTest, OperatorsChangesReachEveryInstanceWithin2sUnderLoad) {
    auto a = StartOnPostgres(100000);
    auto b = StartOnPostgres(100000);
    ASSERT_TRUE(a && b);
    const std::string key = IssueKey(a->port());
    const std::array<const ServerProcess*, 2> both = {a.get(), b.get()};

    std::atomic<bool> stop{false};
    std::atomic<bool> revoked_everywhere{false};
    std::atomic<int> served_after{0}, other{0};
    std::vector<std::jthread> load;
    for (int t = 0; t < 4; ++t) {
        load.emplace_back([&, t] {
            const ServerProcess& server = *both[t % 2];
            while (!stop) {
                const bool after = revoked_everywhere;
                const int status = Get(server.port(1 + t / 2), LookupTarget(key)).status;
                if (status == 200 && after) ++served_after;
                if (status != 200 && status != 403) ++other;
            }
        });
    }
    std::this_thread::sleep_for(300ms);  // both hold leases of the key
    RunKeys({"revoke", key, "--reason", "leaked"});
    const auto committed = std::chrono::steady_clock::now();
    for (const ServerProcess* server : both) {
        while (Get(server->port(), LookupTarget(key)).status != 403 &&
               std::chrono::steady_clock::now() - committed < 10s) {
            std::this_thread::sleep_for(5ms);
        }
    }
    const auto took = std::chrono::steady_clock::now() - committed;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("revoked: refused by both instances %lld ms after the command returned\n",
                static_cast<long long>(took_ms));
    EXPECT_LT(took, 2s) << took_ms << " ms";
    revoked_everywhere = true;
    std::this_thread::sleep_for(300ms);
    stop = true;
    load.clear();
    EXPECT_EQ(served_after, 0);
    EXPECT_EQ(other, 0);

    RunKeys({"restore", key});
    for (const ServerProcess* server : both) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (Get(server->port(), LookupTarget(key)).status != 200 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(Get(server->port(), LookupTarget(key)).status, 200);
    }

    // A quota of 5 for a key both instances have used and hold leases of:
    // what they leased goes back, and the day's lookups stop at 5 in all.
    const std::string partner = IssueKey(a->port());
    for (const ServerProcess* server : both) {
        for (int i = 0; i < 2; ++i) ASSERT_EQ(Get(server->port(), LookupTarget(partner)).status, 200);
    }
    RunKeys({"set-quota", partner, "5"});
    for (const ServerProcess* server : both) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (Metric(server->port(), R"(corvane_key_changes_applied_total{action="set-quota"})") < 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }
    std::atomic<int> answered{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) answered += Get(both[t % 2]->port(), LookupTarget(partner)).status == 200;
            });
        }
    }
    EXPECT_EQ(answered, 1);
}

}  // namespace
}  // namespace corvane::server::testing
