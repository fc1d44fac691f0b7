// The PostgreSQL store with several instances on one database (here: several
// key services in one process, each with its own connections and memory), and
// the ways a connection can fail at start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "keys/key_service.h"
#include "keys/lease_table.h"
#include "key_test_support.h"
#include "postgres_service_fixture.h"

namespace corvane::keys {
namespace {

using namespace std::chrono_literals;

using PostgresStoreTest = testing::PostgresServiceTest;

TEST_F(PostgresStoreTest, InstancesShareKeysAndNeverExceedTheQuota) {
    constexpr std::uint32_t kQuota = 300;
    auto a = Open(Options(kQuota));
    auto b = Open(Options(kQuota));
    ASSERT_TRUE(a && b);
    const IssueResult issued = a->Issue("192.0.2.1");
    ASSERT_EQ(issued.status, IssueStatus::kIssued);
    EXPECT_EQ(b->Use(issued.key).status, KeyStatus::kOk);  // at once, no restart

    // Demand on both well beyond the quota: every lookup of the day is used, none twice.
    std::atomic<int> ok{1}, exhausted{0}, other{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                KeyService& service = t % 2 == 0 ? *a : *b;
                for (int i = 0; i < 150; ++i) {
                    switch (service.Use(issued.key).status) {
                        case KeyStatus::kOk: ++ok; break;
                        case KeyStatus::kQuotaExhausted: ++exhausted; break;
                        default: ++other; break;
                    }
                }
            });
        }
    }
    EXPECT_EQ(ok, static_cast<int>(kQuota));
    EXPECT_EQ(other, 0);
    a.reset();
    b.reset();
    // Both handed their leases back: what is leased is what was used.
    EXPECT_EQ(testing::QueryPostgres("SELECT leased || '/' || used FROM corvane_quota"), "300/300");
}

// The bound on stranded quota: an instance that stops serving a key holds at
// most two blocks, each at most a quarter of what was left when it leased, and
// hands them back once idle.
TEST_F(PostgresStoreTest, QuotaHeldByAnIdleInstanceIsBoundedAndComesBack) {
    constexpr std::uint32_t kQuota = 200;
    auto a = Open(Options(kQuota));
    auto b = Open(Options(kQuota));
    ASSERT_TRUE(a && b);
    const std::string key = a->Issue("192.0.2.1").key;
    constexpr std::uint32_t kUsedOnA = 5;
    for (std::uint32_t i = 0; i < kUsedOnA; ++i) ASSERT_EQ(a->Use(key).status, KeyStatus::kOk);

    std::uint32_t used_on_b = 0;
    while (b->Use(key).status == KeyStatus::kOk) ++used_on_b;
    const std::uint32_t stranded = kQuota - kUsedOnA - used_on_b;
    EXPECT_LE(stranded, (kQuota - kUsedOnA) / 2);

    // A's lease goes back after kIdleLease; B finds it when it next asks.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (used_on_b < kQuota - kUsedOnA && std::chrono::steady_clock::now() < deadline) {
        if (b->Use(key).status == KeyStatus::kOk) {
            ++used_on_b;
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(used_on_b, kQuota - kUsedOnA);
    EXPECT_EQ(a->Use(key).status, KeyStatus::kQuotaExhausted);
}

TEST_F(PostgresStoreTest, IssuanceLimitHoldsAcrossInstances) {
    KeyServiceOptions options = Options(10);
    options.issues_per_client_per_hour = 3;
    auto a = Open(options);
    auto b = Open(options);
    ASSERT_TRUE(a && b);
    std::atomic<int> issued{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                if ((t % 2 == 0 ? *a : *b).Issue("192.0.2.9").status == IssueStatus::kIssued) ++issued;
            });
        }
    }
    EXPECT_EQ(issued, 3);
}

// The global limit holds when instances issue to different networks at once:
// several rounds, each in a fresh hour, for the race to show if there is one.
TEST_F(PostgresStoreTest, GlobalIssuanceLimitHoldsAcrossInstances) {
    testing::FakeClock clock(testing::UtcTime(std::chrono::hours(10)));
    KeyServiceOptions options = Options(10);
    options.total_issues_per_hour = 5;
    options.now = clock;
    auto a = Open(options);
    auto b = Open(options);
    ASSERT_TRUE(a && b);
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> issued{0};
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 12; ++t) {
                threads.emplace_back([&, t] {
                    const std::string client = "198.51." + std::to_string(t) + ".1";
                    if ((t % 2 == 0 ? *a : *b).Issue(client).status == IssueStatus::kIssued) ++issued;
                });
            }
        }
        EXPECT_EQ(issued, 5) << "round " << round;
        clock.Advance(1h);
    }
}

// Accepts one connection, answers it with what a web server would say, and closes.
class NotPostgres {
public:
    NotPostgres() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this] {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            [[maybe_unused]] const auto ignored = write(client, kReply, sizeof kReply - 1);
            close(client);
        });
    }
    ~NotPostgres() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);  // bound and let go: nothing listens there now
    return ntohs(address.sin_port);
}

TEST_F(PostgresStoreTest, OpenFailsWithOneLineNamingTheHostAndTheReason) {
    const std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "5432";
    const std::string user = std::getenv("PGUSER") ? std::getenv("PGUSER") : "postgres";
    NotPostgres web_server;
    const struct {
        std::string uri;
        std::vector<std::string> said;  // in the message
    } cases[] = {
        {"postgresql://[::1/keys", {"bad PostgreSQL URI"}},
        {"postgresql://localhost:" + port + "/postgres?nonsense=1", {"bad PostgreSQL URI", "nonsense"}},
        {"postgresql://" + user + ":wrong@127.0.0.1:" + port + "/postgres", {"127.0.0.1", "password"}},
        {"postgresql://127.0.0.1:" + std::to_string(ClosedPort()) + "/keys", {"127.0.0.1", "refused"}},
        {"postgres://127.0.0.1:" + std::to_string(web_server.port()) + "/keys", {"127.0.0.1"}},
    };
    for (const auto& bad : cases) {
        KeyServiceOptions options = Options(10);
        options.database_path = bad.uri;
        std::string error;
        EXPECT_EQ(KeyService::Open(options, &error), nullptr) << bad.uri;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        for (const std::string& part : bad.said) EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

TEST_F(PostgresStoreTest, SchemaIsVersionedAndANewerOneIsLeftAlone) {
    ASSERT_NE(Open(Options(10)), nullptr);  // creates it
    EXPECT_EQ(testing::QueryPostgres("SELECT max(version) FROM corvane_schema"), "4");
    ASSERT_TRUE(testing::QueryPostgres("UPDATE corvane_schema SET version = 99"));
    std::string error;
    EXPECT_EQ(KeyService::Open(Options(10), &error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    ASSERT_TRUE(testing::QueryPostgres("UPDATE corvane_schema SET version = 4"));

    // Instances starting together create nothing twice.
    ASSERT_TRUE(testing::QueryPostgres("DROP TABLE corvane_quota, corvane_keys, corvane_schema, corvane_settlements, "
                                       "corvane_audit"));
    std::vector<std::unique_ptr<KeyService>> services(4);
    {
        std::vector<std::jthread> threads;
        for (auto& service : services) threads.emplace_back([&service] { service = Open(Options(10)); });
    }
    for (const auto& service : services) EXPECT_NE(service, nullptr);
    EXPECT_EQ(testing::QueryPostgres("SELECT count(*) FROM corvane_schema"), "1");
}

}  // namespace
}  // namespace corvane::keys
