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

    static KeyServiceOptions Options(std::uint32_t quota) { return QuotaOnlyOptions(PostgresUri(), quota); }
    static std::unique_ptr<KeyService> Open(const KeyServiceOptions& options) { return OpenKeyService(options); }
};

}  // namespace corvane::keys::testing
