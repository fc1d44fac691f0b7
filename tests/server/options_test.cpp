// corvane-server's command line.
#include <gtest/gtest.h>

#include <vector>

#include "server_options.h"

namespace corvane::server {
namespace {

// Checks how the server's command line becomes ServerOptions: Parse puts the program name in front
// as argv[0] and hands the vector to ParseServerOptions, which fills the options and an error text
// and returns a ParseOutcome. One test pins the defaults of an empty line. Another sets each
// listed flag once and requires each to appear in HelpText. The last feeds bad lines that must end
// in kError with the offending flag named in the error.
ParseOutcome Parse(std::vector<const char*> args, ServerOptions* options, std::string* error) {
    args.insert(args.begin(), "corvane-server");
    return ParseServerOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(ServerOptionsTest, DefaultsServeTheToolsFivePortsFromTheRepositoryRoot) {
    ServerOptions options;
    std::string error;
    // ASSERT rather than EXPECT, so the field checks below are skipped when parsing fails.
    ASSERT_EQ(Parse({}, &options, &error), ParseOutcome::kRun);
    EXPECT_EQ(options.http.address, "127.0.0.1");
    EXPECT_EQ(options.http.ports, (std::vector<std::uint16_t>{2100, 2200, 2300, 2400, 2500}));
    EXPECT_EQ(options.data_dir, "data");
    EXPECT_EQ(options.keys.database_path, "var/keys.sqlite");
    EXPECT_GE(options.http.threads, 1u);
}

TEST(ServerOptionsTest, EveryFlagIsReadAndDocumented) {
    const std::vector<const char*> args = {
        "--address", "0.0.0.0", "--ports=80,0", "--threads", "3", "--data", "/d", "--keys-db", "/k.sqlite",
        "--iso-codes", "/i", "--locale-dir", "/l", "--daily-quota", "5", "--burst", "2.5", "--refill", "0.5",
        "--issues-per-hour", "7", "--network-issues-per-hour", "8", "--total-issues-per-hour", "9",
        "--unused-key-days", "11", "--usage-days", "12", "--flush-interval-ms", "250", "--max-held-keys", "5000",
        "--keys-db-timeout-ms", "2500", "--header-timeout-ms", "1500",
        "--keepalive-timeout-ms", "2000", "--keepalive-requests", "9", "--max-connections", "100",
        "--max-connections-per-client", "4", "--access-log", "/a.log", "--access-log-format", "json",
        "--metrics-allow", "10.0.0.0/8", "--check-data", "/c", "--tls-ports", "443,0", "--tls-cert", "/t.pem",
        "--tls-key=/t.key", "--public-name", "a.example,[2001:db8::1]", "--public-name",
        "b.example."};
    ServerOptions options;
    std::string error;
    ASSERT_EQ(Parse(args, &options, &error), ParseOutcome::kRun) << error;
    EXPECT_EQ(options.http.address, "0.0.0.0");
    // Port 0 is accepted in the list, and both forms are read: a value after "=" as in
    // --ports=80,0, and a separate value as for --address.
    EXPECT_EQ(options.http.ports, (std::vector<std::uint16_t>{80, 0}));
    EXPECT_EQ(options.http.threads, 3u);
    EXPECT_EQ(options.data_dir, "/d");
    EXPECT_EQ(options.keys.database_path, "/k.sqlite");
    EXPECT_EQ(options.names.iso_codes_json_dir, "/i");
    EXPECT_EQ(options.names.locale_dir, "/l");
    EXPECT_EQ(options.keys.daily_quota, 5u);
    EXPECT_EQ(options.keys.burst, 2.5);
    EXPECT_EQ(options.keys.refill_per_second, 0.5);
    EXPECT_EQ(options.keys.issues_per_client_per_hour, 7u);
    EXPECT_EQ(options.keys.issues_per_network_per_hour, 8u);
    EXPECT_EQ(options.keys.total_issues_per_hour, 9u);
    EXPECT_EQ(options.keys.unused_key_days, 11u);
    EXPECT_EQ(options.keys.usage_days, 12u);
    EXPECT_EQ(options.keys.flush_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(options.keys.max_held_keys, 5000u);
    EXPECT_EQ(options.keys.store_timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(options.http.header_timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(options.http.keepalive_timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(options.http.keepalive_requests, 9u);
    EXPECT_EQ(options.http.max_connections, 100u);
    EXPECT_EQ(options.http.max_connections_per_client, 4u);
    EXPECT_EQ(options.access_log, "/a.log");
    EXPECT_EQ(options.access_log_format, ops::AccessLogFormat::kJson);
    EXPECT_TRUE(options.metrics_allowed.Contains(*ParseIpAddress("10.9.9.9")));
    EXPECT_TRUE(options.metrics_allowed.Contains(*ParseIpAddress("127.0.0.1"))) << "loopback stays allowed";
    EXPECT_EQ(options.check_data_dir, "/c");
    // 0 sits in both the plain and the TLS list and passes, whereas the bad cases below refuse
    // 2100, a default plain port, as a TLS port.
    EXPECT_EQ(options.http.tls_ports, (std::vector<std::uint16_t>{443, 0}));
    EXPECT_EQ(options.tls_files.certificate_chain, "/t.pem");
    EXPECT_EQ(options.tls_files.private_key, "/t.key");
    // Names from a comma list and from a repeated flag collect in order; the brackets around the
    // IPv6 literal and the trailing dot of b.example. are dropped.
    EXPECT_EQ(options.public_names.names(), (std::vector<std::string>{"a.example", "2001:db8::1", "b.example"}));

    const std::string help = HelpText();
    for (const char* arg : args) {
        // Everything before the first "=" is the flag, so "--tls-key=/t.key" checks "--tls-key";
        // with no "=", find returns npos and substr keeps the whole argument.
        const std::string flag = std::string(arg).substr(0, std::string(arg).find('='));
        if (flag.starts_with("--")) {
            // Requiring a following space stops a flag from passing as a prefix of a longer one,
            // such as "--keys-db" inside "--keys-db-timeout-ms".
            EXPECT_NE(help.find(flag + " "), std::string::npos) << flag;
        }
    }
    // --help yields kHelp even after other valid flags; the options object is reused because only
    // the outcome is checked.
    EXPECT_EQ(Parse({"--data", "/d", "--help"}, &options, &error), ParseOutcome::kHelp);
    // The outcome is kVersion although "--ports x" on its own is refused, so --version wins over
    // the bad value after it.
    EXPECT_EQ(Parse({"--version", "--ports", "x"}, &options, &error), ParseOutcome::kVersion);
    EXPECT_NE(help.find("--version "), std::string::npos);
}

TEST(ServerOptionsTest, BadCommandLinesAreRefusedWithTheReason) {
    // Covered are an unknown flag, out-of-range and malformed values, missing values, and values
    // just past a bound, such as 63 held keys or a 10001 ms store timeout, while 5000 and 2500
    // pass above.
    const std::vector<std::vector<const char*>> cases = {
        {"--port", "80"},          {"--ports", "70000"}, {"--ports", "80,"},      {"--ports", "x"},
        {"--threads", "0"},        {"--daily-quota", "-1"}, {"--burst", "0"},     {"--refill", "fast"},
        {"--header-timeout-ms"},   {"--data="},          {"--threads", "2x"},
        {"--usage-days", "0"},     {"--total-issues-per-hour", "0"},
        {"--access-log-format", "xml"}, {"--metrics-allow", "10.0.0.0/33"}, {"--access-log="},
        {"--max-held-keys", "63"}, {"--keys-db-timeout-ms", "10001"},
        // TLS ports need a certificate and key, those need TLS ports, and a
        // port is plain or TLS.
        {"--tls-ports", "443"}, {"--tls-ports", "443", "--tls-cert", "/t.pem"}, {"--tls-key", "/t.key"},
        {"--tls-ports", "2100", "--tls-cert", "/t.pem", "--tls-key", "/t.key"},
        {"--public-name", "https://a.example"}, {"--public-name", "a.example:443"},
        {"--public-name", "a.example,,b.example"}, {"--public-name", "a.example/key"},
    };
    for (const auto& args : cases) {
        ServerOptions options;
        std::string error;
        EXPECT_EQ(Parse(args, &options, &error), ParseOutcome::kError) << args[0];
        // The error must name the first argument's flag, cut at "=": for "--data=" the text
        // searched is "--data", and for the TLS cases it is "--tls-ports" or "--tls-key".
        EXPECT_NE(error.find(std::string(args[0]).substr(0, std::string(args[0]).find('='))), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace corvane::server
