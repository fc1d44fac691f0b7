// The PostgreSQL store when the database misbehaves in the ordinary ways: a
// commit whose answer never comes back, a row another session holds locked,
// a database that turns connections away and takes them again. Every fault
// here is the real server's doing; nothing stands in for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_service.h"
#include "keys/lease_table.h"
#include "key_test_support.h"
#include "postgres_service_fixture.h"

namespace corvane::keys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than any wait the service may make a request (kLongestStoreTimeout):
// a call not back by then is one that hangs.
constexpr auto kHangs = 15s;

// Waits for `condition` to hold, polling, for at most `limit`.
bool Eventually(const std::function<bool()>& condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The answer of a call made on another thread, unless it hangs.
template <typename Result>
std::optional<Result> Within(Clock::duration limit, std::future<Result>& result) {
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

class StoreFaultTest : public testing::PostgresServiceTest {
protected:
    static KeyServiceOptions Options(std::uint32_t quota) {
        KeyServiceOptions options = PostgresServiceTest::Options(quota);
        options.store_timeout = 1000ms;
        return options;
    }

    static std::string Quota(const std::string& key) {
        return testing::QueryPostgres("SELECT leased || '/' || used FROM corvane_quota WHERE hash = decode('" +
                                      testing::HashHex(key) + "', 'hex')")
            .value_or("?");
    }
};

// Commits wait for a synchronous standby that does not exist: each is done
// on the server (committed locally) and its answer held back, until the
// setting goes. A session terminated meanwhile never hears of its commit.
class HeldCommits {
public:
    HeldCommits() {
        held_ = testing::QueryPostgres("ALTER SYSTEM SET synchronous_standby_names = 'nobody_here'").has_value() &&
                testing::QueryPostgres("SELECT pg_reload_conf()").has_value();
    }
    ~HeldCommits() { Release(); }
    bool held() const { return held_; }
    void Release() {
        testing::QueryPostgres("ALTER SYSTEM RESET synchronous_standby_names");
        testing::QueryPostgres("SELECT pg_reload_conf()");
    }

private:
    bool held_ = false;
};

// The connection drops after PostgreSQL committed a settlement and before
// its answer came back: the settlement is sent again (it must be, had it
// not committed) and applies once. Sent twice, the lease it hands back would
// be subtracted twice and leased again.
TEST_F(StoreFaultTest, ASettlementWhoseAnswerIsLostAfterItsCommitAppliesOnce) {
    constexpr std::uint32_t kQuota = 100;
    testing::FakeClock clock(std::chrono::system_clock::now());
    KeyServiceOptions options = Options(kQuota);
    options.now = clock;
    options.steady = clock.Steady();
    options.flush_interval = 1h;  // settled when the test says
    options.store_timeout = 3000ms;
    auto a = Open(options);
    ASSERT_NE(a, nullptr);
    const std::string key = a->Issue("192.0.2.1").key;
    constexpr std::uint32_t kUsed = 10;
    for (std::uint32_t i = 0; i < kUsed; ++i) ASSERT_EQ(a->Use(key).status, KeyStatus::kOk);
    // The key's next lease, fetched in the background as the first ran low,
    // has landed: on a busy machine its commit could otherwise come while
    // commits are held, and the settlement would queue behind it.
    a->FinishLookups();
    clock.Advance(3s);  // the lease is idle: the settlement hands it back

    {
        HeldCommits held;
        ASSERT_TRUE(held.held());
        std::future<void> flush = std::async(std::launch::async, [&a] { a->Flush(); });
        ASSERT_TRUE(Eventually(
            [] {
                return testing::QueryPostgres("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep' "
                                              "AND application_name = 'corvane-server'") == "1";
            },
            10s))
            << "the settlement's commit never waited";
        ASSERT_TRUE(testing::QueryPostgres(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"));
        held.Release();
        EXPECT_EQ(flush.wait_for(kHangs), std::future_status::ready);
    }
    a->Flush();  // what was kept for later goes now
    EXPECT_EQ(Quota(key), "10/10") << "leased/used after the settlement: applied twice, it hands back twice";

    // Another instance gets exactly what is left of the day, no more.
    auto b = Open(Options(kQuota));
    ASSERT_NE(b, nullptr);
    std::uint32_t on_b = 0;
    while (b->Use(key).status == KeyStatus::kOk) ++on_b;
    EXPECT_EQ(on_b, kQuota - kUsed);
}

// One key's quota row held locked by another session (an operator's
// transaction, a peer stuck mid-write) costs that key a 503 within the
// store's timeout, and no other key a wait: lookups and settlements of the
// rest go on, and the key itself comes back when the lock goes.
TEST_F(StoreFaultTest, ARowHeldLockedCostsOnlyItsOwnKeyAWait) {
    auto a = Open(Options(1000));
    auto b = Open(Options(1000));
    ASSERT_TRUE(a && b);
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
        keys.push_back(a->Issue("192.0.2." + std::to_string(i + 1)).key);
        ASSERT_EQ(a->Use(keys.back()).status, KeyStatus::kOk);
    }
    a->Flush();
    const std::string& locked = keys.front();
    testing::PostgresSession holder;
    ASSERT_TRUE(holder.Query("BEGIN"));
    ASSERT_TRUE(holder.Query("SELECT 1 FROM corvane_quota WHERE hash = decode('" + testing::HashHex(locked) +
                             "', 'hex') FOR UPDATE"));

    // On B, every key needs a lease first: the locked one cannot have one.
    auto use_on_b = [&b](const std::string& key) {
        return std::async(std::launch::async, [&b, key] { return b->Use(key).status; });
    };
    auto first = use_on_b(locked);
    EXPECT_EQ(Within(kHangs, first), KeyStatus::kUnavailable);
    for (std::size_t i = 1; i < keys.size(); ++i) {
        auto other = use_on_b(keys[i]);
        EXPECT_EQ(Within(kHangs, other), KeyStatus::kOk) << "key " << i;
    }
    // A settles around the locked row: the others' lookups are written now.
    EXPECT_EQ(a->Use(locked).status, KeyStatus::kOk);  // from A's lease in memory
    for (std::size_t i = 1; i < keys.size(); ++i) ASSERT_EQ(a->Use(keys[i]).status, KeyStatus::kOk);
    auto flush = std::async(std::launch::async, [&a, &b] {
        a->Flush();
        b->Flush();
    });
    EXPECT_EQ(flush.wait_for(kHangs), std::future_status::ready);
    EXPECT_EQ(testing::QueryPostgres("SELECT sum(used) FROM corvane_quota WHERE hash <> decode('" +
                                     testing::HashHex(locked) + "', 'hex')"),
              "15");  // each used once on A, then on B, then on A again
    EXPECT_TRUE(b->StoreReachable()) << "one key's lock is no loss of the store";

    holder.Query("ROLLBACK");
    EXPECT_TRUE(Eventually([&] { return b->Use(locked).status == KeyStatus::kOk; }, 5s));
    a.reset();
    b.reset();
    // Everything came back in the end, the locked key's settlement too.
    EXPECT_EQ(testing::QueryPostgres("SELECT count(*) FROM corvane_quota WHERE leased <> used"), "0");
    EXPECT_EQ(Quota(locked), "3/3");
}

// A database of its own for one test, which can turn its connections away
// (as a server shutting down or out of connections does) and take them again.
class AwayDatabase {
public:
    explicit AwayDatabase(std::string name) : name_(std::move(name)) {
        testing::QueryPostgres("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        created_ = testing::QueryPostgres("CREATE DATABASE " + name_).has_value();
    }
    ~AwayDatabase() {
        Allow();
        testing::QueryPostgres("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    bool created() const { return created_; }
    std::string uri() const { return "postgresql:///" + name_; }
    // Its sessions end and new ones are refused.
    bool Refuse() {
        return testing::QueryPostgres("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS false").has_value() &&
               testing::QueryPostgres("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                      name_ + "'")
                   .has_value();
    }
    bool Allow() { return testing::QueryPostgres("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true").has_value(); }

private:
    std::string name_;
    bool created_ = false;
};

// While the store is away, a key held in memory answers from the lease it
// holds (its idle lease is not handed back, as it could not be) and then gets
// 503, never more; a key that needs the store gets 503 at once. The instance
// sees the loss without traffic, and lookups that need the store succeed
// again within seconds of it being back.
TEST_F(StoreFaultTest, HeldKeysServeTheirLeaseWhileTheStoreIsAwayAndTheRestComesBackWithIt) {
    AwayDatabase database("corvane_away");
    ASSERT_TRUE(database.created());
    KeyServiceOptions options = Options(1000);
    options.database_path = database.uri();
    std::string unseen;  // issued by another instance: this one must ask the store
    {
        auto other = Open(options);
        ASSERT_NE(other, nullptr);
        unseen = other->Issue("192.0.2.2").key;
    }
    auto a = Open(options);
    ASSERT_NE(a, nullptr);
    const std::string held = a->Issue("192.0.2.1").key;
    ASSERT_EQ(a->Use(held).status, KeyStatus::kOk);  // leases a first block, one of it used
    const std::uint32_t lease_left = kFirstBlock - 1;

    ASSERT_TRUE(database.Refuse());
    EXPECT_TRUE(Eventually([&a] { return !a->StoreReachable(); }, 5s)) << "an idle instance did not see the loss";
    std::this_thread::sleep_for(kIdleLease + 1s);  // idle: with the store there, its lease would go back

    std::uint32_t answered = 0;
    KeyStatus status;
    while ((status = a->Use(held).status) == KeyStatus::kOk) ++answered;
    EXPECT_EQ(answered, lease_left);
    EXPECT_EQ(status, KeyStatus::kUnavailable);
    auto refused = std::async(std::launch::async, [&a, &unseen] { return a->Use(unseen).status; });
    EXPECT_EQ(Within(kHangs, refused), KeyStatus::kUnavailable);

    ASSERT_TRUE(database.Allow());
    const auto back = Clock::now();
    EXPECT_TRUE(Eventually([&] { return a->Use(unseen).status == KeyStatus::kOk; }, 5s));
    std::printf("lookups needing the store answered again %.1f s after it came back\n",
                std::chrono::duration<double>(Clock::now() - back).count());
    EXPECT_TRUE(Eventually([&a] { return a->StoreReachable(); }, 5s));
    // The held key's next block comes through its own lane's connection, which
    // may still be waiting out its back-off when another connection is back.
    EXPECT_TRUE(Eventually([&] { return a->Use(held).status == KeyStatus::kOk; }, 5s));
    a.reset();
    testing::PostgresSession session(database.uri());
    EXPECT_EQ(session.Query("SELECT count(*) FROM corvane_quota WHERE leased <> used"), "0");
}

}  // namespace
}  // namespace corvane::keys
