// A fixture for tests of key services on the PostgreSQL store of
// scripts/with-postgres: each test starts from empty tables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "key_test_support.h"
#include "keys/key_service.h"

namespace corvane::keys::testing {

class PostgresServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PostgresUri().empty()) GTEST_SKIP() << "no PostgreSQL here: run under scripts/with-postgres";
        ASSERT_TRUE(QueryPostgres("DO $$ BEGIN IF to_regclass('corvane_keys') IS NOT NULL THEN "
                                  "TRUNCATE corvane_keys, corvane_quota; END IF; END $$"));
    }

    // Bursts and rates out of the way, usage written often: only the quota limits.
    static KeyServiceOptions Options(std::uint32_t quota) {
        using namespace std::chrono_literals;
        KeyServiceOptions options;
        options.database_path = PostgresUri();
        options.daily_quota = quota;
        options.burst = 1e9;
        options.refill_per_second = 1e9;
        options.flush_interval = 50ms;
        return options;
    }

    static std::unique_ptr<KeyService> Open(const KeyServiceOptions& options) {
        std::string error;
        auto service = KeyService::Open(options, &error);
        EXPECT_NE(service, nullptr) << error;
        return service;
    }
};

}  // namespace corvane::keys::testing
