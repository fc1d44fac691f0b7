// One server for all the tests of a suite (each start loads the data, about
// a second under the sanitizers), with a key issued on it. The suite gives
// its flags as `static std::vector<std::string> ServerArgs();`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace corvane::server::testing {

template <typename Suite>
class SuiteServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = ServerProcess::Start(Suite::ServerArgs());
        if (server_ != nullptr) key_ = IssueKey(server_->port());
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { ASSERT_NE(server_, nullptr); }

    static inline std::unique_ptr<ServerProcess> server_;
    static inline std::string key_;
};

}  // namespace corvane::server::testing
