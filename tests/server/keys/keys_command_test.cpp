// corvane-keys as an operator uses it, on an SQLite store: what it prints,
// and bad input refused with a clear message, a non-zero exit, and nothing
// changed in the store.
#include <gtest/gtest.h>

#include <sstream>

#include "admin/keys_command.h"
#include "key_test_support.h"
#include "keys/key_admin.h"
#include "keys/key_format.h"
#include "keys/key_hash.h"
#include "keys/key_service.h"

namespace corvane::keys {
namespace {

using admin::kExitFailed;
using admin::kExitOk;
using admin::kExitUsage;

// What one run of the command left behind: its exit status and the text written to each stream.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class KeysCommandTest : public ::testing::Test {
protected:
    // Every test starts from a store created by the service itself, holding one issued key that
    // has been used once, so listing, usage and audit all have rows.
    void SetUp() override {
        KeyServiceOptions options;
        options.database_path = store_;
        std::string error;
        auto service = KeyService::Open(options, &error);  // the server made the store
        ASSERT_NE(service, nullptr) << error;
        key_ = service->Issue("192.0.2.1").key;
        ASSERT_EQ(service->Use(key_).status, KeyStatus::kOk);
    }

    Outcome Run(std::vector<std::string> arguments) {
        // Program name and --keys-db come first, as an operator would type them; the pointers
        // refer into arguments, which outlives the call.
        std::vector<const char*> argv = {"corvane-keys", "--keys-db", store_.c_str()};
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        std::ostringstream out, err;
        // Running in-process with string streams captures both outputs without starting a process.
        const int status = admin::RunKeysCommand(static_cast<int>(argv.size()), argv.data(), out, err);
        return {status, out.str(), err.str()};
    }

    // The store's keys and audit as one text, to see that nothing changed.
    std::string Snapshot() {
        // Keys and audit entries as JSON with a large limit, so a change to either shows up as a
        // difference in this text.
        return Run({"list", "--json"}).out + Run({"audit", "--json", "--limit", "1000"}).out;
    }

    testing::TempDir dir_;
    // Declared after dir_ because members initialize in declaration order, so the folder exists
    // before the path is built from it.
    const std::string store_ = (dir_.path() / "keys.sqlite").string();
    std::string key_;
};

TEST_F(KeysCommandTest, IssueRevokeAndReadBack) {
    // The note has non-ASCII characters, to check they come back unchanged in the listing.
    const Outcome issued = Run({"issue", "--quota", "5000", "--note", "合作方 A", "--reason", "contract 17"});
    ASSERT_EQ(issued.status, kExitOk) << issued.err;
    // The new key is the first line of stdout; the once-only warning goes to stderr.
    const std::string partner = issued.out.substr(0, issued.out.find('\n'));
    EXPECT_TRUE(IsWellFormedKey(partner)) << issued.out;
    EXPECT_NE(issued.err.find("shown only this once"), std::string::npos);

    // The first 8 hex digits of the existing key's hash, used as a prefix that selects only that
    // key.
    const std::string prefix = HashHex(HashKey(key_)).substr(0, 8);
    const Outcome revoked = Run({"revoke", prefix, "--reason", "leaked"});
    ASSERT_EQ(revoked.status, kExitOk) << revoked.err;
    EXPECT_NE(revoked.out.find("revoked " + prefix), std::string::npos) << revoked.out;
    // Revoking the already revoked key again, this time by full key, succeeds but reports that
    // nothing changed.
    EXPECT_NE(Run({"revoke", key_}).out.find("nothing changed"), std::string::npos);

    const Outcome listed = Run({"list", "--state", "active"});
    ASSERT_EQ(listed.status, kExitOk) << listed.err;
    EXPECT_NE(listed.out.find("合作方 A"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("5000"), std::string::npos) << listed.out;
    // The revoked key must be absent from the active listing, whether by prefix or by full key.
    EXPECT_EQ(listed.out.find(prefix), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(partner), std::string::npos) << "a key is never shown again";

    const Outcome shown = Run({"show", key_});
    ASSERT_EQ(shown.status, kExitOk) << shown.err;
    EXPECT_NE(shown.out.find("revoked since"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("leaked"), std::string::npos) << shown.out;

    const Outcome audit = Run({"audit"});
    ASSERT_EQ(audit.status, kExitOk) << audit.err;
    for (const char* part : {"revoke", "issue", "contract 17", "leaked", "TIME (UTC)", "OPERATOR"}) {
        EXPECT_NE(audit.out.find(part), std::string::npos) << part << "\n" << audit.out;
    }
    // A non-empty days array shows that the one Use in SetUp was recorded.
    const Outcome usage = Run({"usage", "--json", "--days", "2"});
    ASSERT_EQ(usage.status, kExitOk) << usage.err;
    EXPECT_NE(usage.out.find(R"("days":[{)"), std::string::npos) << usage.out;
}

TEST_F(KeysCommandTest, BadInputIsRefusedAndChangesNothing) {
    // Two keys whose hashes share their first 8 digits, written as the server would have.
    ASSERT_TRUE(testing::ExecuteSql(store_, "INSERT INTO keys (hash, issued_at_ms, client, network) VALUES "
                                            "(X'abcdef0111111111111111111111111111111111111111111111111111111111', 1, "
                                            "'192.0.2.7', '192.0.2.0/24'), "
                                            "(X'abcdef0122222222222222222222222222222222222222222222222222222222', 2, "
                                            "'192.0.2.7', '192.0.2.0/24')"));
    // Taken after the insert, so the comparison covers only the refused commands.
    const std::string before = Snapshot();
    std::string mistyped = key_;
    // Changing one character of a real key breaks its form, so it is refused as malformed
    // (kExitUsage) rather than looked up and reported missing (kExitFailed).
    mistyped[8] = mistyped[8] == 'a' ? 'b' : 'a';
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {{"revoke", *GenerateKey()}, kExitFailed, {"no such key"}},
        {{"revoke", "abcdef01"}, kExitFailed, {"ambiguous", "abcdef011111", "abcdef012222"}},
        {{"revoke", "ffffff"}, kExitFailed, {"no key's hash begins with ffffff"}},
        {{"revoke", mistyped}, kExitUsage, {"not a well-formed key"}},
        {{"revoke", "abc"}, kExitUsage, {"at least 6"}},
        {{"revoke", "abcdefgh"}, kExitUsage, {"hexadecimal"}},
        {{"set-quota", key_, "-5"}, kExitUsage, {"a quota is a whole number", "-5"}},
        {{"set-quota", key_, "lots"}, kExitUsage, {"a quota is a whole number"}},
        {{"set-quota", key_}, kExitUsage, {"needs a key and a quota"}},
        {{"issue", "--note", "two\nlines"}, kExitUsage, {"one line"}},
        {{"list", "--limit", "0"}, kExitUsage, {"--limit"}},
        {{"list", "--state", "gone"}, kExitUsage, {"--state"}},
        {{"revoke", key_, "--quota", "5"}, kExitUsage, {"revoke takes no --quota"}},
        {{"forget", key_}, kExitUsage, {"unknown command forget"}},
        {{}, kExitUsage, {"no command"}},
    };
    // Every refusal must start with the program's prefix and contain each expected phrase;
    // kExitUsage marks bad arguments, and kExitFailed a well-formed request the store cannot carry
    // out.
    for (const auto& bad : cases) {
        const Outcome outcome = Run(bad.arguments);
        EXPECT_EQ(outcome.status, bad.status) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("corvane-keys: ", 0), 0u) << outcome.err;
        for (const std::string& part : bad.said) EXPECT_NE(outcome.err.find(part), std::string::npos) << outcome.err;
    }
    // None of the refused commands, including the ambiguous and unknown prefixes, may have written
    // anything.
    EXPECT_EQ(Snapshot(), before);

    // A store this program cannot know, and one that is not there.
    ASSERT_TRUE(testing::ExecuteSql(store_, "PRAGMA user_version = 99"));
    // With user_version raised past what this program knows, the command must refuse to touch the
    // store.
    const Outcome newer = Run({"revoke", key_});
    EXPECT_EQ(newer.status, kExitFailed);
    EXPECT_NE(newer.err.find("newer"), std::string::npos) << newer.err;
    // Sets the version back to 3 so Snapshot can read the store again and confirm the refused
    // revoke left it unchanged.
    ASSERT_TRUE(testing::ExecuteSql(store_, "PRAGMA user_version = 3"));
    EXPECT_EQ(Snapshot(), before);
    // A path inside a folder that does not exist: the command must report that there is no store
    // rather than create one.
    const char* missing[] = {"corvane-keys", "--keys-db", "/nonexistent/keys.sqlite", "list"};
    std::ostringstream out, err;
    EXPECT_EQ(admin::RunKeysCommand(4, missing, out, err), kExitFailed);
    EXPECT_NE(err.str().find("no key store at /nonexistent/keys.sqlite"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace corvane::keys
