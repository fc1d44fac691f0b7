// Operators' changes on both stores (the contract KeyAdmin keeps with the key
// service): a revoked key, a restored one, a key's own quota and a key issued
// by hand reach a running service without a restart; the listings and usage
// read what the service wrote; a store made at schema version 2 is migrated.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "key_test_support.h"
#include "keys/key_admin.h"
#include "keys/key_format.h"
#include "keys/key_hash.h"
#include "keys/key_service.h"

namespace corvane::keys {
namespace {

using namespace std::chrono_literals;

// Every contract test runs once against each store kind.
enum class StoreKind { kSqlite, kPostgres };

// What the change log promises: a change is in effect within kChangeRecheck
// of its commit, and within 2 s on any instance.
constexpr auto kPropagation = 2s;

// Wall-clock milliseconds since the epoch, stamped on each change.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The current UTC day number as UtcDay computes it, which listings and usage queries are asked
// for.
std::int64_t Today() { return UtcDay(std::chrono::system_clock::now()); }

// Records who made a change, with an optional reason and the time of the call; the audit test
// reads the name and reason back.
ChangeBy By(std::string reason = "") { return {"alice", std::move(reason), NowMs()}; }

// Polls `done` until it holds or `limit` passes; true when it held.
template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition done) {
    // A steady clock keeps wall-clock jumps from stretching or cutting the wait. The condition is
    // checked at least once, and false comes back only after the deadline has passed with the
    // condition still failing.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Returns how many changes of the named action the service has applied, or 0 when the action is
// not listed.
std::uint64_t Applied(const KeyService& service, std::string_view action) {
    for (const auto& [name, count] : service.ChangesApplied()) {
        if (name == action) return count;
    }
    return 0;
}

class KeyAdminContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        // A SQLite store lives in a fresh temporary directory, so it needs nothing here. The
        // Postgres database is shared by all tests, so its tables are emptied, but only once the
        // audit table exists, since to_regclass gives NULL before the first run creates it.
        if (GetParam() != StoreKind::kPostgres) return;
        if (testing::PostgresUri().empty()) GTEST_SKIP() << "no PostgreSQL here: run under scripts/with-postgres";
        ASSERT_TRUE(testing::QueryPostgres("DO $$ BEGIN IF to_regclass('corvane_audit') IS NOT NULL THEN "
                                           "TRUNCATE corvane_keys, corvane_quota, corvane_audit; END IF; END $$"));
    }

    std::string Location() const {
        // KeyService and KeyAdmin both open from this same location, so they act on one store.
        return GetParam() == StoreKind::kSqlite ? (dir_.path() / "keys.sqlite").string() : testing::PostgresUri();
    }

    KeyServiceOptions Options(std::uint32_t quota = 1000) const { return testing::QuotaOnlyOptions(Location(), quota); }
    static std::unique_ptr<KeyService> OpenService(const KeyServiceOptions& options) {
        return testing::OpenKeyService(options);
    }

    // A failed open is recorded as a failure together with the error text, but nullptr is still
    // returned so the caller's ASSERT stops the test.
    std::unique_ptr<KeyAdmin> OpenAdmin() {
        std::string error;
        auto admin = KeyAdmin::Open(Location(), &error);
        EXPECT_NE(admin, nullptr) << error;
        return admin;
    }

    // A fresh temporary directory for each test, holding the SQLite file.
    testing::TempDir dir_;
};

// The lambda names the instances Sqlite and Postgres in test output.
INSTANTIATE_TEST_SUITE_P(Stores, KeyAdminContract, ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         [](const auto& info) { return info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres"; });

TEST_P(KeyAdminContract, RevokeAndRestoreReachARunningServiceAndAreAudited) {
    auto service = OpenService(Options());
    auto admin = OpenAdmin();
    ASSERT_TRUE(service && admin);
    const std::string key = service->Issue("192.0.2.1").key;
    // The key is used once before the revocation, so the change has to reach a key the service
    // already holds with a lease.
    ASSERT_EQ(service->Use(key).status, KeyStatus::kOk);  // held, with a lease
    const KeyHash hash = HashKey(key);

    std::string error;
    ASSERT_EQ(admin->Revoke(hash, By("leaked in a forum"), &error), ChangeResult::kChanged) << error;
    EXPECT_TRUE(Within(kPropagation, [&] { return service->Use(key).status == KeyStatus::kRevoked; }));
    // Using a key that was never issued reports kUnknown, not kRevoked.
    EXPECT_EQ(service->Use(*GenerateKey()).status, KeyStatus::kUnknown);  // an unknown key is told apart
    // Repeating a revocation reports kUnchanged; revoking a hash with no key reports kNoKey.
    EXPECT_EQ(admin->Revoke(hash, By(), &error), ChangeResult::kUnchanged);
    EXPECT_EQ(admin->Revoke(HashKey(*GenerateKey()), By(), &error), ChangeResult::kNoKey);

    // A service started after the change reads it from the store.
    service.reset();
    service = OpenService(Options());
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->Use(key).status, KeyStatus::kRevoked);

    ASSERT_EQ(admin->Restore(hash, By("owner found"), &error), ChangeResult::kChanged) << error;
    EXPECT_TRUE(Within(kPropagation, [&] { return service->Use(key).status == KeyStatus::kOk; }));
    EXPECT_EQ(admin->Restore(hash, By(), &error), ChangeResult::kUnchanged);
    // Only the restore that changed something counts as applied; the repeated restore does not.
    EXPECT_EQ(Applied(*service, kRestoreAction), 1u);

    std::vector<AuditEntry> entries;
    ASSERT_TRUE(admin->Audit(hash, 10, &entries, &error)) << error;
    // Audit lists newest first, so the restore comes before the revocation and has the larger id.
    ASSERT_EQ(entries.size(), 2u);  // unchanged ones write nothing
    EXPECT_EQ(entries[0].action, kRestoreAction);
    EXPECT_EQ(entries[1].action, kRevokeAction);
    EXPECT_EQ(entries[1].operator_name, "alice");
    EXPECT_EQ(entries[1].reason, "leaked in a forum");
    EXPECT_GT(entries[0].id, entries[1].id);
}

TEST_P(KeyAdminContract, AKeysOwnQuotaAppliesToItsDayAndGoesBack) {
    auto service = OpenService(Options(1000));
    auto admin = OpenAdmin();
    ASSERT_TRUE(service && admin);
    const std::string key = service->Issue("192.0.2.1").key;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(service->Use(key).status, KeyStatus::kOk);

    std::string error;
    // The new quota of 15 applies to a key that has already used 10 today.
    ASSERT_EQ(admin->SetQuota(HashKey(key), 15, By(), &error), ChangeResult::kChanged) << error;
    ASSERT_TRUE(Within(kPropagation, [&] { return Applied(*service, kSetQuotaAction) == 1; }));
    // What the key leased under the old quota went back: 5 more, whatever it held.
    int more = 0;
    KeyUse use;
    while ((use = service->Use(key)).status == KeyStatus::kOk) ++more;
    // 15 - 10 = 5 more uses reach the new quota, however much the service had leased ahead.
    EXPECT_EQ(more, 5);
    EXPECT_EQ(use.status, KeyStatus::kQuotaExhausted);
    EXPECT_EQ(use.quota, 15u);

    // nullopt removes the key's own quota, so the service default of 1000 applies again.
    ASSERT_EQ(admin->SetQuota(HashKey(key), std::nullopt, By(), &error), ChangeResult::kChanged) << error;
    EXPECT_TRUE(Within(kPropagation, [&] { return service->Use(key).status == KeyStatus::kOk; }));
    // 10 + 5 uses, at least one successful use inside Within, and this one make 17, so 1000 - 17 =
    // 983 remain.
    EXPECT_EQ(service->Use(key).remaining_today, 1000u - 17u);
}

TEST_P(KeyAdminContract, AKeyIssuedByHandServesAndCountsInNoIssuanceLimit) {
    KeyServiceOptions options = Options();
    // Only one key may be issued in the hour, which the last check depends on.
    options.total_issues_per_hour = 1;
    auto service = OpenService(options);
    auto admin = OpenAdmin();
    ASSERT_TRUE(service && admin);
    const std::string key = *GenerateKey();
    std::string error;
    // The key is generated here and only its hash reaches the store, with a quota of 3 and the
    // label "partner".
    ASSERT_TRUE(admin->Issue(HashKey(key), 3, "partner", By(), &error)) << error;
    const KeyUse use = service->Use(key);
    EXPECT_EQ(use.status, KeyStatus::kOk);
    // A quota of 3 minus this one use leaves 2.
    EXPECT_EQ(use.remaining_today, 2u);
    // The key issued by hand did not take the hour's single issuance.
    EXPECT_EQ(service->Issue("192.0.2.1").status, IssueStatus::kIssued);  // the hour's one key is still free
}

TEST_P(KeyAdminContract, ListingsAndUsageReadWhatTheServiceWrote) {
    auto service = OpenService(Options());
    auto admin = OpenAdmin();
    ASSERT_TRUE(service && admin);
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(service->Issue("192.0.2." + std::to_string(i + 1)).key);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(service->Use(keys[0]).status, KeyStatus::kOk);
    ASSERT_EQ(service->Use(keys[1]).status, KeyStatus::kOk);
    // Flush writes the usage counts to the store, where the admin reads them.
    service->Flush();
    std::string error;
    ASSERT_EQ(admin->Revoke(HashKey(keys[2]), By(), &error), ChangeResult::kChanged);

    std::vector<KeyRecord> listed;
    std::uint64_t total = 0;
    ASSERT_TRUE(admin->List(StateFilter::kAll, KeyOrder::kUsed, 10, Today(), &listed, &total, &error)) << error;
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(total, 3u);
    // Ordered by use, the keys come out as 4, 1 and 0 lookups.
    EXPECT_EQ(listed[0].hash, HashKey(keys[0]));
    EXPECT_EQ(listed[0].used_today, 4);
    EXPECT_EQ(listed[0].last_used_day, Today());
    EXPECT_EQ(listed[0].network, "192.0.2.0/24");
    EXPECT_EQ(listed[1].used_today, 1);
    EXPECT_FALSE(listed[2].last_used_day.has_value());
    listed.clear();
    ASSERT_TRUE(admin->List(StateFilter::kRevoked, KeyOrder::kIssued, 10, Today(), &listed, &total, &error));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].terms.revoked);
    listed.clear();
    // With a limit of 1 only one row comes back, but the total still counts both active keys.
    ASSERT_TRUE(admin->List(StateFilter::kActive, KeyOrder::kIssued, 1, Today(), &listed, &total, &error));
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(total, 2u);

    // A prefix finds its key in either case; not hexadecimal, it is refused.
    const std::string hex = HashHex(HashKey(keys[1]));
    // The prefixes tried are the first 8 hex characters, the full hash, and the first 10 in upper
    // case.
    for (const std::string& prefix : {hex.substr(0, 8), hex, [&] {
             std::string upper = hex.substr(0, 10);
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             return upper;
         }()}) {
        listed.clear();
        ASSERT_TRUE(admin->FindByPrefix(prefix, 5, Today(), &listed, &error)) << error;
        ASSERT_EQ(listed.size(), 1u) << prefix;
        EXPECT_EQ(listed[0].hash, HashKey(keys[1]));
    }
    // 'g' is not hexadecimal, so the search fails instead of returning an empty list.
    EXPECT_FALSE(admin->FindByPrefix("12g4", 5, Today(), &listed, &error));

    std::vector<DayUsage> days;
    // All uses happened today, so a window of 30 days holds a single day.
    ASSERT_TRUE(admin->KeyUsage(HashKey(keys[0]), Today() - 29, &days, &error)) << error;
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].lookups, 4);
    days.clear();
    ASSERT_TRUE(admin->DailyTotals(Today() - 6, &days, &error)) << error;
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].day, Today());
    // 4 + 1 lookups today, spread over 2 keys.
    EXPECT_EQ(days[0].lookups, 5);
    EXPECT_EQ(days[0].keys, 2);
    std::vector<KeyUsageTotal> top;
    // With a limit of 1, only the most used key, keys[0] with 4 lookups, is returned.
    ASSERT_TRUE(admin->TopKeys(Today() - 6, 1, &top, &error)) << error;
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].hash, HashKey(keys[0]));
}

// The fixtures were made by the server at schema version 2 (before operators'
// changes): two keys issued, the first used three times on day 20800.
TEST_P(KeyAdminContract, AStoreMadeAtVersionTwoIsMigratedWithItsKeysAndCounts) {
    const std::filesystem::path fixtures = std::filesystem::path(CORVANE_KEYS_FIXTURES);
    std::string used_key, other_key;
    if (GetParam() == StoreKind::kSqlite) {
        std::filesystem::copy_file(fixtures / "keys-v2.sqlite", Location());
        used_key = "cvk_mm6RAX3Cc6yIfqxPzPkAlC3vgbub";
        other_key = "cvk_ELXv9d3nwfcJSkQ2nmmUMO0r4yte";
    } else {
        // Every table is dropped, so the SQL dump rebuilds a version-2 store from nothing.
        ASSERT_TRUE(testing::QueryPostgres("DROP TABLE IF EXISTS corvane_quota, corvane_keys, corvane_schema, "
                                           "corvane_settlements, corvane_audit"));
        ASSERT_TRUE(testing::QueryPostgres(testing::ReadFileBytes(fixtures / "keys-v2.sql")));
        used_key = "cvk_uqtc7gzgRvv9VKDDXHnowu2OCVNO";
        other_key = "cvk_FcxI4kPtnRgGMeIKqSHhf713UiJy";
    }
    // The clock is set to noon of day 20800, so the fixture's usage on that day counts as today's.
    testing::FakeClock clock(std::chrono::sys_days{std::chrono::days{20800}} + 12h);
    KeyServiceOptions options = Options();
    options.now = clock;
    auto service = OpenService(options);
    auto admin = OpenAdmin();
    ASSERT_TRUE(service && admin);
    // 3 uses from the fixture plus this one leave 1000 - 4 = 996; the unused key has only this
    // use, leaving 999.
    EXPECT_EQ(service->Use(used_key).remaining_today, 996u);
    EXPECT_EQ(service->Use(other_key).remaining_today, 999u);
    std::string error;
    ASSERT_EQ(admin->Revoke(HashKey(other_key), By(), &error), ChangeResult::kChanged) << error;
    EXPECT_TRUE(Within(kPropagation, [&] { return service->Use(other_key).status == KeyStatus::kRevoked; }));
    std::vector<KeyRecord> listed;
    std::uint64_t total = 0;
    ASSERT_TRUE(admin->List(StateFilter::kAll, KeyOrder::kIssued, 10, 20800, &listed, &total, &error)) << error;
    EXPECT_EQ(total, 2u);
    for (const KeyRecord& key : listed) EXPECT_EQ(key.network, "127.0.0.0/24");
}

TEST_P(KeyAdminContract, ANewerSchemaIsLeftAlone) {
    ASSERT_NE(OpenService(Options()), nullptr);  // creates the store
    const bool sqlite = GetParam() == StoreKind::kSqlite;
    ASSERT_TRUE(sqlite ? testing::ExecuteSql(Location(), "PRAGMA user_version = 99")
                       : testing::QueryPostgres("UPDATE corvane_schema SET version = 99").has_value());
    std::string error;
    EXPECT_EQ(KeyAdmin::Open(Location(), &error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    if (!sqlite) {
        // The shared Postgres database is set back to version 4 so later tests can open it; the
        // SQLite file goes away with its directory.
        ASSERT_TRUE(testing::QueryPostgres("UPDATE corvane_schema SET version = 4"));
    }
}

}  // namespace
}  // namespace corvane::keys
