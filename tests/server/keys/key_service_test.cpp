#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "keys/key_format.h"
#include "keys/key_hash.h"
#include "keys/key_service.h"
#include "key_test_support.h"
#include "keys/lease_table.h"
#include "keys/lookup_guard.h"
#include "keys/postgres_key_store.h"
#include "keys/sqlite_key_store.h"

namespace corvane::keys {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using testing::UtcTime;

enum class StoreKind { kSqlite, kPostgres };

// SQLite-only tests use this fixture; the contract below runs on both stores.
class KeyServiceTest : public ::testing::Test {
protected:
    virtual StoreKind Kind() const { return StoreKind::kSqlite; }

    KeyServiceOptions Options() {
        KeyServiceOptions options;
        options.database_path = Kind() == StoreKind::kSqlite ? (dir_.path() / "var" / "keys.sqlite").string()
                                                             : testing::PostgresUri();
        options.now = clock_;
        options.steady = clock_.Steady();
        return options;
    }

    static std::unique_ptr<KeyService> OpenStore(const KeyServiceOptions& options) {
        return testing::OpenKeyService(options);
    }

    std::string IssueKey(KeyService& store, std::string_view client = "192.0.2.1") {
        IssueResult issued = store.Issue(client);
        EXPECT_EQ(issued.status, IssueStatus::kIssued);
        return issued.key;
    }

    // Revokes the keys issued to a client, behind the store's back.
    bool DeleteKeysOf(const KeyServiceOptions& options, const std::string& client) {
        if (Kind() == StoreKind::kSqlite) {
            return testing::ExecuteSql(options.database_path, ("DELETE FROM keys WHERE client = '" + client + "'").c_str());
        }
        return testing::QueryPostgres("DELETE FROM corvane_keys WHERE client = '" + client + "'").has_value();
    }

    TempDir dir_;
    FakeClock clock_{UtcTime(10h)};
};

class KeyStoreContract : public KeyServiceTest, public ::testing::WithParamInterface<StoreKind> {
protected:
    StoreKind Kind() const override { return GetParam(); }

    void SetUp() override {
        if (Kind() != StoreKind::kPostgres) return;
        if (testing::PostgresUri().empty()) GTEST_SKIP() << "no PostgreSQL here: run under scripts/with-postgres";
        // Every test starts from empty tables (they exist once a store has opened).
        ASSERT_TRUE(testing::QueryPostgres("DO $$ BEGIN IF to_regclass('corvane_keys') IS NOT NULL THEN "
                                           "TRUNCATE corvane_keys, corvane_quota; END IF; END $$"));
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, KeyStoreContract, ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         [](const auto& info) { return info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres"; });

TEST_P(KeyStoreContract, IssuedKeyIsAcceptedAndOthersAreNot) {
    auto store = OpenStore(Options());
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    EXPECT_TRUE(IsWellFormedKey(key));

    const KeyUse use = store->Use(key);
    EXPECT_EQ(use.status, KeyStatus::kOk);
    EXPECT_EQ(use.remaining_today, 999u);

    EXPECT_EQ(store->Use("").status, KeyStatus::kMissing);
    // A well-formed key never issued and a malformed one get the same answer.
    EXPECT_EQ(store->Use(*GenerateKey()).status, KeyStatus::kUnknown);
    std::string mistyped = key;
    mistyped[10] = mistyped[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(store->Use(mistyped).status, KeyStatus::kUnknown);
    EXPECT_EQ(store->Use("x' OR 1=1 --").status, KeyStatus::kUnknown);
}

TEST_P(KeyStoreContract, KeysAndTodaysUsageSurviveARestart) {
    KeyServiceOptions options = Options();
    std::string key;
    {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        key = IssueKey(*store);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
    }
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).remaining_today, 996u);
}

// Revoking a key is deleting its row; its usage rows must not bring it back.
TEST_P(KeyStoreContract, KeyDeletedFromTheStoreIsUnknownAfterARestart) {
    KeyServiceOptions options = Options();
    std::string kept;
    std::string revoked;
    {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        kept = IssueKey(*store, "192.0.2.1");
        revoked = IssueKey(*store, "192.0.2.2");
        store->Use(kept);
        store->Use(revoked);
    }
    ASSERT_TRUE(DeleteKeysOf(options, "192.0.2.2"));
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(revoked).status, KeyStatus::kUnknown);
    EXPECT_EQ(store->Use(kept).remaining_today, 998u);
}

TEST_P(KeyStoreContract, DailyQuotaEndsAtExactlyTheQuotaAndRenewsAtUtcMidnight) {
    clock_ = FakeClock(UtcTime(23h));
    KeyServiceOptions options = Options();
    options.daily_quota = 5;
    options.burst = 100;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);

    for (std::uint32_t expected = 4;; --expected) {
        const KeyUse use = store->Use(key);
        ASSERT_EQ(use.status, KeyStatus::kOk);
        EXPECT_EQ(use.remaining_today, expected);
        if (expected == 0) break;
    }
    KeyUse refused = store->Use(key);
    EXPECT_EQ(refused.status, KeyStatus::kQuotaExhausted);
    EXPECT_EQ(refused.retry_after_seconds, 3600u);

    clock_.Advance(59min + 59s);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);
    EXPECT_EQ(store->Use(key).retry_after_seconds, 1u);

    clock_.Advance(1s);  // 00:00:00 UTC
    const KeyUse renewed = store->Use(key);
    EXPECT_EQ(renewed.status, KeyStatus::kOk);
    EXPECT_EQ(renewed.remaining_today, 4u);

    // The old day's exhausted quota, once stored, does not carry over a restart either.
    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).remaining_today, 3u);
}

TEST_P(KeyStoreContract, ExhaustedQuotaStaysExhaustedAfterARestart) {
    KeyServiceOptions options = Options();
    options.daily_quota = 2;
    std::string key;
    {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        key = IssueKey(*store);
        store->Use(key);
        store->Use(key);
    }
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);
}

TEST_P(KeyStoreContract, ClockSetBackDoesNotRenewTheQuota) {
    KeyServiceOptions options = Options();
    options.daily_quota = 1;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    clock_.Advance(24h);
    ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
    clock_.StepWall(-24h);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);
}

// What the store has seen of a key's latest day outlives the process: a
// restart with the clock behind midnight still charges the later day.
TEST_P(KeyStoreContract, RestartWithTheClockSetBackDoesNotRenewAUsedQuota) {
    clock_ = FakeClock(UtcTime(10min));  // day D, just after midnight
    KeyServiceOptions options = Options();
    options.daily_quota = 3;
    options.burst = 100;
    const std::int64_t day = UtcDay(clock_());
    std::string key;
    {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        key = IssueKey(*store);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
    }
    clock_.StepWall(-20min);  // 23:50 on day D-1
    for (int restart = 0; restart < 2; ++restart) {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        if (restart == 0) {
            // Day D had one lookup left, and only that one is granted.
            const KeyUse last = store->Use(key);
            ASSERT_EQ(last.status, KeyStatus::kOk);
            EXPECT_EQ(last.remaining_today, 0u);
        }
        EXPECT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted) << "restart " << restart;
    }
    if (Kind() == StoreKind::kSqlite) {
        EXPECT_EQ(testing::StoredUsage(options.database_path, key, day), 3);
        EXPECT_EQ(testing::StoredUsage(options.database_path, key, day - 1), -1);
    }
    // The quota renews when the wall clock reaches the day after D.
    clock_.StepWall(20min + 24h);
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).remaining_today, 2u);
}

// A clock wrong by days (a typo in a date) and then put right: the key is
// charged against today again, not held to the far day the wrong clock reached
// until the calendar gets there.
TEST_P(KeyStoreContract, AClockSetDaysAheadAndBackDoesNotHoldTheKeyToThatDay) {
    clock_ = FakeClock(UtcTime(12h));
    KeyServiceOptions options = Options();
    options.daily_quota = 3;
    options.burst = 100;
    std::string key;
    {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        key = IssueKey(*store);
        clock_.StepWall(5 * 24h);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
        ASSERT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);
        clock_.StepWall(-5 * 24h);  // put right while the server runs
        const KeyUse today = store->Use(key);
        EXPECT_EQ(today.status, KeyStatus::kOk);
        EXPECT_EQ(today.remaining_today, 2u);
    }
    auto store = OpenStore(options);  // and after a restart
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).remaining_today, 1u);
}

TEST_P(KeyStoreContract, TokenBucketRefusesBurstsAndRefills) {
    KeyServiceOptions options = Options();
    options.burst = 3;
    options.refill_per_second = 0.5;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);

    for (int i = 0; i < 3; ++i) ASSERT_EQ(store->Use(key).status, KeyStatus::kOk) << i;
    KeyUse refused = store->Use(key);
    EXPECT_EQ(refused.status, KeyStatus::kRateLimited);
    EXPECT_EQ(refused.retry_after_seconds, 2u);  // one token every two seconds

    clock_.Advance(1500ms);
    refused = store->Use(key);
    EXPECT_EQ(refused.status, KeyStatus::kRateLimited);
    EXPECT_EQ(refused.retry_after_seconds, 1u);

    clock_.Advance(500ms);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kOk);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kRateLimited);

    // A long pause fills the bucket only up to its size; refusals used no quota.
    clock_.Advance(1h);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(store->Use(key).status, KeyStatus::kOk) << i;
    const KeyUse last = store->Use(key);
    EXPECT_EQ(last.status, KeyStatus::kRateLimited);
    clock_.Advance(2s);
    EXPECT_EQ(store->Use(key).remaining_today, 1000u - 8u);
}

// The bucket refills with time passed, whatever the wall clock says.
TEST_P(KeyStoreContract, WallClockSetBackDoesNotStopTheBucketRefilling) {
    KeyServiceOptions options = Options();
    options.burst = 2;
    options.refill_per_second = 1;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
    ASSERT_EQ(store->Use(key).status, KeyStatus::kRateLimited);

    clock_.StepWall(-1h);  // the same UTC day
    clock_.Advance(1s);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kOk);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kRateLimited);
}

TEST_P(KeyStoreContract, BucketsAreKeptPerKey) {
    KeyServiceOptions options = Options();
    options.burst = 1;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string first = IssueKey(*store);
    const std::string second = IssueKey(*store);
    ASSERT_EQ(store->Use(first).status, KeyStatus::kOk);
    EXPECT_EQ(store->Use(first).status, KeyStatus::kRateLimited);
    EXPECT_EQ(store->Use(second).status, KeyStatus::kOk);
}

TEST_P(KeyStoreContract, IssuanceIsLimitedPerClientForAnHourAcrossRestarts) {
    KeyServiceOptions options = Options();
    options.issues_per_client_per_hour = 2;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    IssueKey(*store, "192.0.2.1");
    clock_.Advance(10min);
    IssueKey(*store, "192.0.2.1");

    IssueResult refused = store->Issue("192.0.2.1");
    EXPECT_EQ(refused.status, IssueStatus::kRateLimited);
    EXPECT_EQ(refused.limited_by, IssueScope::kClient);
    EXPECT_TRUE(refused.key.empty());
    EXPECT_EQ(refused.retry_after_seconds, 50u * 60u);  // until the first issuance is an hour old
    IssueKey(*store, "192.0.2.2");

    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    clock_.Advance(50min - 1s);
    EXPECT_EQ(store->Issue("192.0.2.1").status, IssueStatus::kRateLimited);
    clock_.Advance(1s);
    IssueKey(*store, "192.0.2.1");
    EXPECT_EQ(store->Issue("192.0.2.1").status, IssueStatus::kRateLimited);
}

// Keys issued while the clock was a day ahead: once it is put right, they
// no longer fill the hour's windows (as a day far ahead no longer holds a
// key's quota); keys stamped a little ahead (another instance's clock) do.
TEST_P(KeyStoreContract, KeysStampedByAClockThatWasAheadDoNotHoldIssuanceUp) {
    KeyServiceOptions options = Options();
    options.issues_per_client_per_hour = 1;
    options.issues_per_network_per_hour = 2;
    options.total_issues_per_hour = 3;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    clock_.StepWall(24h);
    IssueKey(*store, "192.0.2.1");
    IssueKey(*store, "192.0.2.2");
    IssueKey(*store, "198.51.100.1");
    EXPECT_EQ(store->Issue("203.0.113.1").status, IssueStatus::kRateLimited);
    clock_.StepWall(-24h);
    IssueKey(*store, "192.0.2.1");
    IssueKey(*store, "192.0.2.2");
    IssueKey(*store, "198.51.100.1");

    clock_.StepWall(-1min);
    const IssueResult refused = store->Issue("192.0.2.1");
    EXPECT_EQ(refused.status, IssueStatus::kRateLimited);
    EXPECT_EQ(refused.retry_after_seconds, 61u * 60u);  // until they are an hour old by this clock
}

TEST_P(KeyStoreContract, IssuanceLimitCoversAnIpv6ClientsWholePrefix) {
    KeyServiceOptions options = Options();
    options.issues_per_client_per_hour = 1;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    IssueKey(*store, "2001:db8:1:2::1");
    EXPECT_EQ(store->Issue("2001:db8:1:2::2").status, IssueStatus::kRateLimited);
    IssueKey(*store, "2001:db8:1:3::1");
}

// Many clients of one network (an IPv4 /24, an IPv6 /48: 65,536 /64s) share one allowance.
TEST_P(KeyStoreContract, IssuanceIsLimitedPerNetwork) {
    KeyServiceOptions options = Options();
    options.issues_per_network_per_hour = 2;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const struct {
        const char* first;
        const char* second;     // another client of the same network
        const char* neighbour;  // a third one, refused
        const char* elsewhere;  // the next network, served
    } networks[] = {
        {"192.0.2.1", "192.0.2.2", "192.0.2.255", "192.0.3.1"},
        {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:ffff::1", "2001:db8:2::1"},
        {"::ffff:198.51.100.1", "198.51.100.2", "::ffff:198.51.100.3", "::ffff:198.51.101.1"},
    };
    for (const auto& network : networks) {
        IssueKey(*store, network.first);
        clock_.Advance(10min);
        IssueKey(*store, network.second);
        const IssueResult refused = store->Issue(network.neighbour);
        EXPECT_EQ(refused.status, IssueStatus::kRateLimited) << network.neighbour;
        EXPECT_EQ(refused.retry_after_seconds, 50u * 60u) << network.neighbour;
        EXPECT_EQ(refused.limited_by, IssueScope::kNetwork) << network.neighbour;
        IssueKey(*store, network.elsewhere);
    }
    clock_.Advance(1h);
    for (const auto& network : networks) IssueKey(*store, network.neighbour);
}

TEST_P(KeyStoreContract, IssuanceIsLimitedInAll) {
    KeyServiceOptions options = Options();
    options.total_issues_per_hour = 3;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    IssueKey(*store, "192.0.2.1");
    clock_.Advance(20min);
    IssueKey(*store, "198.51.100.1");
    IssueKey(*store, "2001:db8::1");
    const IssueResult refused = store->Issue("203.0.113.1");
    EXPECT_EQ(refused.status, IssueStatus::kRateLimited);
    EXPECT_EQ(refused.retry_after_seconds, 40u * 60u);
    EXPECT_EQ(refused.limited_by, IssueScope::kAll);

    // The limit is the store's, not the instance's.
    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Issue("203.0.113.1").status, IssueStatus::kRateLimited);
    clock_.Advance(40min);
    IssueKey(*store, "203.0.113.1");
    EXPECT_EQ(store->Issue("203.0.113.2").status, IssueStatus::kRateLimited);
}

// Keys nobody uses go after the set number of days, and usage rows after
// theirs, except the rows the daily quota reads back.
TEST_P(KeyStoreContract, PruningDeletesUnusedKeysAndOldUsage) {
    KeyServiceOptions options = Options();
    options.unused_key_days = 90;
    options.usage_days = 30;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::int64_t start = UtcDay(clock_());
    const auto on_day = [&](std::int64_t day) { clock_.Advance((start + day - UtcDay(clock_())) * 24h); };
    const auto use = [&](const std::string& key) {
        ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
        store->Flush();
    };
    const std::string abandoned = IssueKey(*store, "192.0.2.1");   // never used
    const std::string dormant = IssueKey(*store, "192.0.2.2");     // used once, long ago
    const std::string occasional = IssueKey(*store, "192.0.2.3");  // used long ago and 51 days ago
    const std::string regular = IssueKey(*store, "192.0.2.4");     // used 21 days ago and today
    use(dormant);
    use(occasional);
    on_day(40);
    use(occasional);
    on_day(70);
    use(regular);
    on_day(91);
    use(regular);
    const std::string fresh = IssueKey(*store, "192.0.2.5");  // issued today, unused
    const std::string location = options.database_path;
    ASSERT_EQ(testing::UsageDays(location, dormant), (std::vector<std::int64_t>{start}));

    const PruneCounts pruned = store->Prune();
    EXPECT_TRUE(pruned.ok);
    EXPECT_EQ(pruned.keys, 2u);        // abandoned and dormant
    EXPECT_EQ(pruned.usage_rows, 1u);  // occasional's first day
    EXPECT_EQ(testing::UsageDays(location, dormant), std::vector<std::int64_t>{});
    EXPECT_EQ(testing::UsageDays(location, occasional), (std::vector<std::int64_t>{start + 40}));
    EXPECT_EQ(testing::UsageDays(location, regular), (std::vector<std::int64_t>{start + 70, start + 91}));
    EXPECT_EQ(store->Prune().keys, 0u);

    // A pruned key is unknown at once and after a restart; the rest keep their day's usage.
    EXPECT_EQ(store->Use(abandoned).status, KeyStatus::kUnknown);
    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    for (const std::string& key : {abandoned, dormant}) EXPECT_EQ(store->Use(key).status, KeyStatus::kUnknown);
    EXPECT_EQ(store->Use(occasional).status, KeyStatus::kOk);
    EXPECT_EQ(store->Use(regular).remaining_today, 998u);
    EXPECT_EQ(store->Use(fresh).status, KeyStatus::kOk);
}

// A store made by the schema before networks: its keys keep working, its
// usage stays, and its recent keys count against their network's limit.
TEST_P(KeyStoreContract, StoreOfThePreviousSchemaIsMigrated) {
    KeyServiceOptions options = Options();
    options.issues_per_network_per_hour = 2;
    const std::string old_key = *GenerateKey();
    std::string hash_hex;
    for (const std::uint8_t byte : HashKey(old_key)) {
        hash_hex += "0123456789abcdef"[byte >> 4];
        hash_hex += "0123456789abcdef"[byte & 15];
    }
    const std::string issued = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>((clock_() - 10min).time_since_epoch()).count());
    const std::string today = std::to_string(UtcDay(clock_()));
    if (Kind() == StoreKind::kSqlite) {
        std::filesystem::create_directories(std::filesystem::path(options.database_path).parent_path());
        const std::string made = R"sql(
CREATE TABLE keys(hash BLOB PRIMARY KEY, issued_at_ms INTEGER NOT NULL, client TEXT NOT NULL) WITHOUT ROWID;
CREATE INDEX keys_by_client ON keys(client, issued_at_ms);
CREATE TABLE usage(hash BLOB NOT NULL, day INTEGER NOT NULL, count INTEGER NOT NULL,
                   PRIMARY KEY(hash, day)) WITHOUT ROWID;
INSERT INTO keys VALUES (X')sql" + hash_hex + "', " + issued + R"sql(, '192.0.2.1');
INSERT INTO keys VALUES (randomblob(32), )sql" + issued + R"sql(, '2001:db8:0:7::/64');
INSERT INTO usage VALUES (X')sql" + hash_hex + "', " + today + ", 5);";
        ASSERT_TRUE(testing::ExecuteSql(options.database_path, made.c_str()));
    } else {
        const std::string made = R"sql(
DROP TABLE IF EXISTS corvane_quota, corvane_keys, corvane_schema, corvane_settlements, corvane_audit;
CREATE TABLE corvane_schema (version integer NOT NULL);
INSERT INTO corvane_schema VALUES (1);
CREATE TABLE corvane_keys (hash bytea PRIMARY KEY, issued_at_ms bigint NOT NULL, client text NOT NULL);
CREATE INDEX corvane_keys_by_client ON corvane_keys (client, issued_at_ms);
CREATE TABLE corvane_quota (
  hash bytea NOT NULL REFERENCES corvane_keys ON DELETE CASCADE, day integer NOT NULL,
  leased integer NOT NULL CHECK (leased >= 0), used integer NOT NULL DEFAULT 0, last_grant integer NOT NULL,
  PRIMARY KEY (hash, day));
INSERT INTO corvane_keys VALUES (decode(')sql" + hash_hex + "', 'hex'), " + issued + R"sql(, '192.0.2.1');
INSERT INTO corvane_keys VALUES (decode(md5('other') || md5('key'), 'hex'), )sql" + issued + R"sql(, '2001:db8:0:7::/64');
INSERT INTO corvane_quota VALUES (decode(')sql" + hash_hex + "', 'hex'), " + today + ", 5, 5, 5);";
        ASSERT_TRUE(testing::QueryPostgres(made));
    }

    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(old_key).remaining_today, 1000u - 5u - 1u);
    // One key there already in each network: one more fits, then no more.
    IssueKey(*store, "192.0.2.200");
    EXPECT_EQ(store->Issue("192.0.2.201").status, IssueStatus::kRateLimited);
    IssueKey(*store, "2001:db8:0:8::1");
    EXPECT_EQ(store->Issue("2001:db8::1").status, IssueStatus::kRateLimited);
    store.reset();

    if (Kind() == StoreKind::kSqlite) {
        // The file now says its version; a newer one is not this server's to touch.
        ASSERT_TRUE(testing::ExecuteSql(options.database_path, "PRAGMA user_version = 99"));
        std::string error;
        EXPECT_EQ(KeyService::Open(options, &error), nullptr);
        EXPECT_NE(error.find("newer"), std::string::npos) << error;
    } else {
        EXPECT_EQ(testing::QueryPostgres("SELECT count(*) || ' ' || max(version) FROM corvane_schema"), "1 4");
    }
}

TEST_P(KeyStoreContract, ConcurrentUsersNeverExceedTheQuota) {
    KeyServiceOptions options = Options();
    options.daily_quota = 500;
    options.burst = 1e9;
    options.flush_interval = 1ms;  // the flusher runs throughout
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    const std::string other = IssueKey(*store);

    constexpr int kThreads = 8;
    constexpr int kUsesPerThread = 200;
    std::vector<std::vector<std::uint32_t>> remaining(kThreads);
    std::vector<int> exhausted(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kUsesPerThread; ++i) {
                    const KeyUse use = store->Use(key);
                    if (use.status == KeyStatus::kOk) remaining[t].push_back(use.remaining_today);
                    if (use.status == KeyStatus::kQuotaExhausted) ++exhausted[t];
                    if (i % 50 == 0) store->Use(other);
                }
            });
        }
    }
    std::vector<std::uint32_t> all;
    int refusals = 0;
    for (int t = 0; t < kThreads; ++t) {
        all.insert(all.end(), remaining[t].begin(), remaining[t].end());
        refusals += exhausted[t];
    }
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(refusals, kThreads * kUsesPerThread - 500);
    // The only owner of its file sees every count: each from 499 down to 0
    // exactly once. A shared store's counts are right to within one lease.
    if (Kind() == StoreKind::kSqlite) {
        std::sort(all.begin(), all.end());
        for (std::uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
    }

    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);
    EXPECT_EQ(store->Use(other).remaining_today, 500u - kThreads * (kUsesPerThread / 50) - 1);
}

// Lookups given back (never answered) count neither today nor in the store,
// whether they were settled already or not, and even once the day was used up.
TEST_P(KeyStoreContract, LookupsGivenBackAreNotCharged) {
    KeyServiceOptions options = Options();
    options.daily_quota = 3;
    options.flush_interval = 24h;  // only the explicit flushes settle
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    const KeyUse first = store->Use(key);
    ASSERT_EQ(first.status, KeyStatus::kOk);
    ASSERT_EQ(store->Use(key).status, KeyStatus::kOk);
    const KeyUse third = store->Use(key);
    ASSERT_EQ(third.remaining_today, 0u);
    ASSERT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);

    store->GiveBack(key, third, 1);  // not settled yet
    KeyUse again = store->Use(key);
    EXPECT_EQ(again.status, KeyStatus::kOk);
    EXPECT_EQ(again.remaining_today, 0u);

    store->Flush();
    store->GiveBack(key, first, 1);  // settled already
    again = store->Use(key);
    EXPECT_EQ(again.status, KeyStatus::kOk);
    EXPECT_EQ(again.remaining_today, 0u);
    store->GiveBack(key, again, 1);
    store->Flush();
    if (Kind() == StoreKind::kSqlite) {
        EXPECT_EQ(testing::StoredUsage(options.database_path, key, UtcDay(clock_())), 2);
    } else {
        EXPECT_EQ(testing::QueryPostgres("SELECT leased || '/' || used FROM corvane_quota"), "3/2");
    }

    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).remaining_today, 0u);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kQuotaExhausted);
}

// Memory holds the keys in use, never more than max_held_keys: a full table
// drops its longest idle keys, and keys left alone for kIdleKey go at the next
// settlement. A key that went is looked up again and keeps its count.
TEST_P(KeyStoreContract, MemoryHoldsOnlyKeysInUseAndDroppedKeysKeepTheirCounts) {
    KeyServiceOptions options = Options();
    options.daily_quota = 10;
    options.issues_per_client_per_hour = 1000;
    options.issues_per_network_per_hour = 1000;
    options.flush_interval = 24h;  // only the explicit flushes settle
    options.max_held_keys = 128;
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(IssueKey(*store));
    EXPECT_LE(store->KeysHeld(), 128u);

    // Each key is used once, most of them after they left memory, and once
    // more before their counts were settled.
    for (const std::string& key : keys) ASSERT_EQ(store->Use(key).remaining_today, 9u);
    for (const std::string& key : keys) ASSERT_EQ(store->Use(key).remaining_today, 8u);
    EXPECT_LE(store->KeysHeld(), 128u);

    const std::size_t held = store->KeysHeld();
    store->Flush();
    clock_.Advance(kIdleKey - 1s);
    store->Use(keys.back());
    store->Flush();
    EXPECT_EQ(store->KeysHeld(), held);
    clock_.Advance(1s);
    store->Flush();
    EXPECT_EQ(store->KeysHeld(), 1u);  // the one used since
    for (const std::string& key : keys) ASSERT_EQ(store->Use(key).remaining_today, key == keys.back() ? 6u : 7u);

    store.reset();
    store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->KeysHeld(), 0u);
    EXPECT_EQ(store->Use(keys.front()).remaining_today, 6u);
}

// A store whose issuance is slow on every connection (a synced commit on a
// busy disk, or SQLite waiting for its write lock); the rest as it is.
class SlowIssuanceStore final : public KeyStore {
public:
    struct Issuance {
        std::chrono::milliseconds delay{1500};
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
    };

    SlowIssuanceStore(std::unique_ptr<KeyStore> inner, std::shared_ptr<Issuance> issuance)
        : inner_(std::move(inner)), issuance_(std::move(issuance)) {}

    bool Shared() const override { return inner_->Shared(); }
    std::unique_ptr<KeyStore> OpenAnother(std::string* error) override {
        auto other = inner_->OpenAnother(error);
        if (!other) return nullptr;
        return std::make_unique<SlowIssuanceStore>(std::move(other), issuance_);
    }
    bool Probe(std::string* error) override { return inner_->Probe(error); }
    StoreAnswer FindKey(const KeyHash& hash, KeyTerms* terms, std::string* error) override {
        return inner_->FindKey(hash, terms, error);
    }
    StoreAnswer InsertKey(const KeyHash& hash, const IssueRequest& request, IssueWindow* window,
                          std::string* error) override {
        ++issuance_->started;
        std::this_thread::sleep_for(issuance_->delay);
        const StoreAnswer answer = inner_->InsertKey(hash, request, window, error);
        ++issuance_->finished;
        return answer;
    }
    StoreAnswer LeaseQuota(const KeyHash& hash, std::int64_t day, std::uint32_t wanted, std::uint32_t quota,
                           Lease* lease, std::string* error) override {
        return inner_->LeaseQuota(hash, day, wanted, quota, lease, error);
    }
    SettleOutcome Settle(const SettlementBatch& batch, std::vector<std::size_t>* deferred,
                         std::string* error) override {
        return inner_->Settle(batch, deferred, error);
    }
    bool PruneKeys(std::int64_t issued_before_ms, std::int64_t used_since_day, std::uint32_t batch,
                   PruneCursor* cursor, std::uint64_t* deleted, std::string* error) override {
        return inner_->PruneKeys(issued_before_ms, used_since_day, batch, cursor, deleted, error);
    }
    bool PruneUsage(std::int64_t before_day, std::uint32_t batch, PruneCursor* cursor, std::uint64_t* deleted,
                    std::string* error) override {
        return inner_->PruneUsage(before_day, batch, cursor, deleted, error);
    }
    bool LatestChange(std::int64_t* id, std::string* error) override { return inner_->LatestChange(id, error); }
    bool ReadChanges(std::int64_t after, std::vector<KeyChange>* changes, std::string* error) override {
        return inner_->ReadChanges(after, changes, error);
    }
    void WaitForChanges(std::chrono::milliseconds timeout, int wake_fd) override {
        inner_->WaitForChanges(timeout, wake_fd);
    }

private:
    std::unique_ptr<KeyStore> inner_;
    std::shared_ptr<Issuance> issuance_;
};

// Lookups that need the store, and the settlement every flush interval, go on
// while issuances wait on their commits.
TEST_P(KeyStoreContract, LookupsAndSettlementDoNotWaitBehindIssuance) {
    KeyServiceOptions options = Options();
    options.flush_interval = 20ms;
    std::string known;  // in the store, not in the memory of the service below
    {
        auto plain = OpenStore(options);
        ASSERT_NE(plain, nullptr);
        known = IssueKey(*plain);
    }
    std::string error;
    std::unique_ptr<KeyStore> inner = Kind() == StoreKind::kSqlite
                                          ? SqliteKeyStore::Open(options.database_path, &error)
                                          : PostgresKeyStore::Open(options.database_path, options.store_timeout, &error);
    ASSERT_NE(inner, nullptr) << error;
    auto issuance = std::make_shared<SlowIssuanceStore::Issuance>();
    auto store = KeyService::Open(options, std::make_unique<SlowIssuanceStore>(std::move(inner), issuance), &error);
    ASSERT_NE(store, nullptr) << error;
    const auto stored_use = [&] {
        if (Kind() == StoreKind::kSqlite) return testing::StoredUsage(options.database_path, known, UtcDay(clock_()));
        const auto used = testing::QueryPostgres("SELECT sum(used) FROM corvane_quota");
        return used && !used->empty() ? std::int64_t{std::stoll(*used)} : std::int64_t{-1};
    };

    std::vector<std::jthread> issuing;
    for (int i = 0; i < 2; ++i) issuing.emplace_back([&store] { store->Issue("192.0.2.9"); });
    while (issuance->started == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(store->Use(known).status, KeyStatus::kOk);
    while (stored_use() != 1 && issuance->finished == 0) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(issuance->finished, 0) << "the lookup or its settlement waited for an issuance";
    EXPECT_EQ(stored_use(), 1);
}

// UseLater as the router calls it, from a client address, waited for.
KeyUse UseFrom(KeyService& store, std::string_view key, std::string_view client) {
    std::promise<KeyUse> answer;
    auto result = answer.get_future();
    store.UseLater(key, 1, client, [&answer](KeyUse use) { answer.set_value(use); });
    return result.get();
}

TEST_P(KeyStoreContract, UnknownKeysAreRememberedAndLimitedPerClient) {
    auto store = OpenStore(Options());
    ASSERT_NE(store, nullptr);
    const std::string stranger = *GenerateKey();
    ASSERT_EQ(store->TryUse(stranger), std::nullopt);  // only the store can tell
    EXPECT_EQ(UseFrom(*store, stranger, "198.51.100.7").status, KeyStatus::kUnknown);
    // Asked again, memory answers: the store is not asked twice.
    const auto again = store->TryUse(stranger);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, KeyStatus::kUnknown);

    // One client trying random keys soon gets refused before the store; another client does not.
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        if (UseFrom(*store, *GenerateKey(), "198.51.100.7").status == KeyStatus::kTooManyUnknownKeys) ++refused;
    }
    EXPECT_GE(refused, 10);
    EXPECT_EQ(UseFrom(*store, *GenerateKey(), "198.51.100.8").status, KeyStatus::kUnknown);
    // A key it holds is no look-up: the limit does not touch it.
    const std::string key = IssueKey(*store);
    EXPECT_EQ(UseFrom(*store, key, "198.51.100.7").status, KeyStatus::kOk);
}

// Random keys from ever new addresses fill the guard's memory only so far.
TEST(LookupGuardTest, MemoryIsBoundedWhateverTheKeysAndClients) {
    LookupGuard guard;
    const auto now = LookupGuard::Clock::now();
    std::uint32_t retry = 0;
    for (std::size_t i = 0; i < kMaxMissingKeys + kMaxMissingKeys / 2; ++i) {
        KeyHash hash{};
        std::memcpy(hash.data(), &i, sizeof i);
        guard.AddMissing(hash, now);
        const std::string client = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                                   std::to_string(i & 255);
        guard.AllowLookup(client, now, &retry);
        ASSERT_LE(guard.MissingKeys(), kMaxMissingKeys);
        ASSERT_LE(guard.Clients(), kMaxLookupClients);
    }
    KeyHash last{};
    const std::size_t i = kMaxMissingKeys + kMaxMissingKeys / 2 - 1;
    std::memcpy(last.data(), &i, sizeof i);
    EXPECT_TRUE(guard.KnownMissing(last, now));
}

// Many fresh clients at once (the addresses of a large network) fill the
// table: the oldest make room, and a client that has spent its allowance
// and keeps asking is not given it back.
TEST(LookupGuardTest, AFloodOfNewClientsDoesNotGiveASpentOneItsAllowanceBack) {
    LookupGuard guard;
    auto now = LookupGuard::Clock::now();
    std::uint32_t retry = 0;
    while (guard.AllowLookup("192.0.2.1", now, &retry)) {
    }
    for (std::size_t i = 0; i < kMaxLookupClients + 10; ++i) {
        if (i % 1000 == 0) {
            now += std::chrono::milliseconds(1);
            EXPECT_FALSE(guard.AllowLookup("192.0.2.1", now, &retry)) << i;  // still asking, still spent
        }
        guard.AllowLookup("2001:db8:" + std::to_string(i >> 16) + ":" + std::to_string(i & 0xffff) + "::1", now,
                          &retry);
        ASSERT_LE(guard.Clients(), kMaxLookupClients);
    }
    EXPECT_FALSE(guard.AllowLookup("192.0.2.1", now, &retry));
}

// At the cap, a new entry makes room by taking the oldest one's place and
// no more: no sweep of the table that empties half of it (or scans all of
// it) on one event loop's call. What goes is the key remembered longest and
// the client idle longest; a key added again or a client that asked again
// counts from then.
TEST(LookupGuardTest, AtTheCapTheOldestEntryMakesRoom) {
    LookupGuard guard;
    auto now = LookupGuard::Clock::now();
    const auto hash = [](std::size_t i) {
        KeyHash h{};
        std::memcpy(h.data(), &i, sizeof i);
        return h;
    };
    const auto client = [](std::size_t i) { return "10." + std::to_string(i >> 16 & 255) + "." +
                                                   std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255); };
    std::uint32_t retry = 0;
    for (std::size_t i = 0; i < kMaxMissingKeys; ++i) {
        guard.AddMissing(hash(i), now);
        ASSERT_TRUE(guard.AllowLookup(client(i), now, &retry));
        if (i == 10) {
            guard.AddMissing(hash(0), now);  // remembered again: the oldest is now 1
            ASSERT_TRUE(guard.AllowLookup(client(0), now, &retry));
        }
        now += std::chrono::microseconds(1);  // nothing expires or refills meanwhile
    }
    guard.AddMissing(hash(kMaxMissingKeys), now);
    EXPECT_TRUE(guard.AllowLookup(client(kMaxMissingKeys), now, &retry));
    EXPECT_EQ(guard.MissingKeys(), kMaxMissingKeys);
    EXPECT_EQ(guard.Clients(), kMaxLookupClients);
    EXPECT_FALSE(guard.KnownMissing(hash(1), now));
    for (const std::size_t kept : {std::size_t{0}, std::size_t{2}, kMaxMissingKeys / 2, kMaxMissingKeys}) {
        EXPECT_TRUE(guard.KnownMissing(hash(kept), now)) << kept;
    }
    // The client idle longest (1) was forgotten: its allowance is whole again.
    // Client 2 was not: it has spent one look-up of its ten.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(guard.AllowLookup(client(2), now, &retry));
    EXPECT_FALSE(guard.AllowLookup(client(2), now, &retry));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(guard.AllowLookup(client(1), now, &retry)) << i;
}

TEST_F(KeyServiceTest, UsageOfAFailedWriteIsWrittenByALaterFlush) {
    KeyServiceOptions options = Options();
    options.flush_interval = 24h;  // only the explicit flushes write
    auto store = OpenStore(options);
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    const std::int64_t first_day = UtcDay(clock_());
    for (int i = 0; i < 3; ++i) store->Use(key);

    ASSERT_TRUE(testing::ExecuteSql(options.database_path,
                                    "CREATE TRIGGER refuse BEFORE INSERT ON usage "
                                    "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
    store->Flush();
    EXPECT_EQ(testing::StoredUsage(options.database_path, key, first_day), -1);

    // The day ends before the store can write again: both days' counts arrive.
    clock_.Advance(24h);
    for (int i = 0; i < 2; ++i) store->Use(key);
    store->Flush();
    ASSERT_TRUE(testing::ExecuteSql(options.database_path, "DROP TRIGGER refuse"));
    store->Flush();
    EXPECT_EQ(testing::StoredUsage(options.database_path, key, first_day), 3);
    EXPECT_EQ(testing::StoredUsage(options.database_path, key, first_day + 1), 2);
}

TEST_F(KeyServiceTest, DatabaseHoldsNoPlainKey) {
    KeyServiceOptions options = Options();
    std::vector<std::string> keys;
    {
        auto store = OpenStore(options);
        ASSERT_NE(store, nullptr);
        for (int i = 0; i < 5; ++i) {
            keys.push_back(IssueKey(*store, "192.0.2." + std::to_string(i)));
            store->Use(keys.back());
        }
        store->Flush();
        // Look while the store is open, WAL and all, and again after it closed.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string bytes = testing::ReadFileBytes(options.database_path + suffix);
            for (const std::string& key : keys) {
                EXPECT_EQ(bytes.find(key.substr(kKeyPrefix.size(), kKeyBodyLength)), std::string::npos)
                    << suffix;
            }
        }
    }
    const std::string bytes = testing::ReadFileBytes(options.database_path);
    ASSERT_FALSE(bytes.empty());
    const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
    EXPECT_EQ(std::filesystem::status(options.database_path).permissions() & others, std::filesystem::perms::none);
    for (const std::string& key : keys) {
        EXPECT_EQ(bytes.find(key.substr(kKeyPrefix.size(), kKeyBodyLength)), std::string::npos);
    }
}

TEST_F(KeyServiceTest, OnlyOneOwnerAtATime) {
    auto store = OpenStore(Options());
    ASSERT_NE(store, nullptr);
    const std::string key = IssueKey(*store);
    std::string error;
    EXPECT_EQ(KeyService::Open(Options(), &error), nullptr);
    EXPECT_NE(error.find("in use"), std::string::npos) << error;

    // The same file by another name is the same store.
    const std::filesystem::path path = Options().database_path;
    const std::filesystem::path linked = path.parent_path() / "linked.sqlite";
    const std::filesystem::path hard_linked = path.parent_path() / "hard-linked.sqlite";
    std::filesystem::create_symlink(path, linked);
    std::filesystem::create_hard_link(path, hard_linked);
    for (const auto& other : {linked, hard_linked}) {
        KeyServiceOptions options = Options();
        options.database_path = other.string();
        EXPECT_EQ(KeyService::Open(options, &error), nullptr) << other;
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }

    store.reset();
    store = OpenStore(Options());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Use(key).status, KeyStatus::kOk);
}

TEST_F(KeyServiceTest, OpenRefusesWhatCannotWork) {
    std::string error;
    KeyServiceOptions options = Options();
    options.database_path = "";
    EXPECT_EQ(KeyService::Open(options, &error), nullptr);
    EXPECT_FALSE(error.empty());

    // A folder that cannot be created: its parent is a file.
    { std::ofstream(dir_.path() / "file") << "x"; }
    options = Options();
    options.database_path = (dir_.path() / "file" / "keys.sqlite").string();
    error.clear();
    EXPECT_EQ(KeyService::Open(options, &error), nullptr);
    EXPECT_FALSE(error.empty());

    // Not a database.
    options.database_path = (dir_.path() / "file").string();
    { std::ofstream(options.database_path) << std::string(4096, 'x'); }
    error.clear();
    EXPECT_EQ(KeyService::Open(options, &error), nullptr);
    EXPECT_FALSE(error.empty());

    const struct {
        const char* name;
        void (*spoil)(KeyServiceOptions&);
    } bad_limits[] = {
        {"burst below one", [](KeyServiceOptions& o) { o.burst = 0.5; }},
        {"no refill", [](KeyServiceOptions& o) { o.refill_per_second = 0; }},
        {"refill not a number", [](KeyServiceOptions& o) { o.refill_per_second = std::nan(""); }},
        {"zero flush interval", [](KeyServiceOptions& o) { o.flush_interval = 0ms; }},
        {"memory for fewer keys than shards", [](KeyServiceOptions& o) { o.max_held_keys = 63; }},
    };
    for (const auto& bad : bad_limits) {
        options = Options();
        bad.spoil(options);
        error.clear();
        EXPECT_EQ(KeyService::Open(options, &error), nullptr) << bad.name;
        EXPECT_FALSE(error.empty()) << bad.name;
    }
}

}  // namespace
}  // namespace corvane::keys
