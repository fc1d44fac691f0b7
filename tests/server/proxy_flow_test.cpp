// The real server behind proxies: 127.0.0.1 is a trusted HTTP proxy,
// 127.0.0.4 a balancer that sends PROXY headers, 127.0.0.2 and 127.0.0.3
// plain clients. The client so found is the one every per-client rule sees.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"
#include "suite_server.h"

namespace corvane::server::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* kProxy = "127.0.0.1";
constexpr const char* kBalancer = "127.0.0.4";
constexpr const char* kClient = "127.0.0.2";
constexpr int kIssuesPerHour = 2;
constexpr int kPerClientConnections = 2;

// A version 2 PROXY header for a TCP connection from 203.0.113.9:40000.
const std::string kV2Header = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"s + "\xcb\x00\x71\x09"s + "\x7f\x00\x00\x01"s +
                              "\x9c\x40\x01\xbb"s;
// The balancer's own health check (LOCAL), naming nobody.
const std::string kV2Local = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;

std::string Request(std::string_view method, std::string_view target, std::string_view headers,
                    bool keep_alive = false) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(headers) + (method == "POST" ? "Content-Length: 0\r\nAccept: text/plain\r\n" : "") +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// One request from `source` with `headers` (each ending in CRLF), after `preface`.
Reply From(const char* source, std::uint16_t port, std::string_view method, std::string_view target,
           std::string_view headers = "", std::string_view preface = "") {
    Connection connection(port, source);
    EXPECT_TRUE(connection.connected());
    connection.Send(std::string(preface) + Request(method, target, headers));
    return connection.ReceiveReply();
}

// The address an own-address lookup names, from its first line.
std::string OwnAddress(const Reply& reply) {
    const std::string text = GbkToUtf8(reply.body);
    const std::string marker = "（你的地址）";
    if (reply.status != 200 || !text.starts_with("IP: ") || text.find(marker) == std::string::npos) return text;
    return text.substr(4, text.find(marker) - 4);
}

class ProxyFlowTest : public SuiteServerTest<ProxyFlowTest> {
public:
    static std::vector<std::string> ServerArgs() {
        log_ = TemporaryDirectory() + "/access.log";
        return {"--trusted-proxies", kProxy, "--proxy-protocol", kBalancer, "--issues-per-hour",
                std::to_string(kIssuesPerHour), "--max-connections-per-client", std::to_string(kPerClientConnections),
                "--header-timeout-ms", "1000", "--access-log", log_};
    }

protected:
    static std::string OwnTarget() { return "/getip?ip=&key=" + key_; }

    static inline std::string log_;  // the access log
};

TEST_F(ProxyFlowTest, ATrustedProxyNamesTheClientAndNobodyElseCan) {
    const std::uint16_t port = server_->port();
    const struct {
        const char* source;
        std::string headers;
        std::string client;
    } cases[] = {
        {kProxy, "X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n", "203.0.113.7"},
        {kProxy, "X-Forwarded-For: [2001:db8::7]:4711\r\n", "2001:db8::7"},
        // Only the header the proxies set (X-Forwarded-For by default) is read.
        {kProxy, "Forwarded: for=203.0.113.8\r\nX-Real-IP: 203.0.113.8\r\n", kProxy},
        {kProxy, "", kProxy},
        {kClient, "X-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 203.0.113.8\r\n", kClient},
        {kBalancer, "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.9"},  // after its PROXY header
    };
    for (const auto& c : cases) {
        const std::string preface = c.source == std::string(kBalancer) ? kV2Header : "";
        EXPECT_EQ(OwnAddress(From(c.source, port, "GET", OwnTarget(), c.headers, preface)), c.client)
            << c.source << " " << c.headers;
    }

    // Nothing in a header that cannot be read is believed.
    const Reply bad = From(kProxy, port, "GET", OwnTarget(), "X-Forwarded-For: 203.0.113.7, bogus\r\n");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(GbkToUtf8(bad.body).find("X-Forwarded-For"), std::string::npos) << GbkToUtf8(bad.body);

    // The access log and the metrics allow-list (loopback) see the client too.
    EXPECT_TRUE(Eventually([] { return ReadFile(log_).find("\n2001:db8::7 - - [") != std::string::npos; }))
        << ReadFile(log_);
    EXPECT_EQ(From(kProxy, port, "GET", "/metrics", "X-Forwarded-For: 203.0.113.7\r\n").status, 403);
    EXPECT_EQ(From(kProxy, port, "GET", "/metrics").status, 200);
}

TEST_F(ProxyFlowTest, IssuanceLimitsCountTheClientNotTheProxy) {
    const std::uint16_t port = server_->port();
    const std::string client_a = "X-Forwarded-For: 198.51.100.20\r\n";
    for (int i = 0; i < kIssuesPerHour; ++i) EXPECT_EQ(From(kProxy, port, "POST", "/key", client_a).status, 200);
    EXPECT_EQ(From(kProxy, port, "POST", "/key", client_a).status, 429);
    EXPECT_EQ(From(kProxy, port, "POST", "/key", "X-Forwarded-For: 198.51.100.21\r\n").status, 200);
    // Through the balancer, and from a client whose header is not believed.
    const std::string client_b = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"s + "\xc6\x33\x64\x16"s + std::string(8, '\1');
    EXPECT_EQ(From(kBalancer, port, "POST", "/key", "", client_b).status, 200);
    EXPECT_EQ(From(kClient, port, "POST", "/key", client_a).status, 200);
}

TEST_F(ProxyFlowTest, ABalancersConnectionsMustBeginWithAValidProxyHeader) {
    const std::uint16_t port = server_->port();
    EXPECT_EQ(OwnAddress(From(kBalancer, port, "GET", OwnTarget(), "",
                              "PROXY TCP4 203.0.113.9 127.0.0.1 40000 443\r\n")),
              "203.0.113.9");
    EXPECT_EQ(OwnAddress(From(kBalancer, port, "GET", OwnTarget(), "",
                              "PROXY TCP6 2001:db8::9 2001:db8::1 40000 443\r\n")),
              "2001:db8::9");
    EXPECT_EQ(OwnAddress(From(kBalancer, port, "GET", OwnTarget(), "", kV2Local)), kBalancer);

    // Split anywhere, and kept alive: every request on it is the client's.
    {
        Connection connection(port, kBalancer);
        connection.Send(kV2Header.substr(0, 7));
        std::this_thread::sleep_for(50ms);
        connection.Send(kV2Header.substr(7) + Request("GET", OwnTarget(), "", true));
        EXPECT_EQ(OwnAddress(connection.ReceiveReply()), "203.0.113.9");
        connection.Send(Request("GET", OwnTarget(), ""));
        EXPECT_EQ(OwnAddress(connection.ReceiveReply()), "203.0.113.9");
    }

    // Without a valid header, or too slow with it: closed, with nothing said.
    for (const std::string& preface : {""s, "PROXY TCP4 203.0.113.9\r\n"s, "\r\n\r\n\0\r\nQUIT\n\x21\x12"s}) {
        Connection connection(port, kBalancer);
        connection.Send(preface + Request("GET", OwnTarget(), ""));
        EXPECT_EQ(connection.ReceiveAll(5s), "") << ::testing::PrintToString(preface);
    }
    const auto started = std::chrono::steady_clock::now();
    Connection slow(port, kBalancer);
    slow.Send("PROXY TCP4 ");
    EXPECT_EQ(slow.ReceiveAll(5s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the header timeout (1 s) closes it";

    // From anyone else a PROXY header is no HTTP request.
    EXPECT_EQ(From(kClient, port, "GET", OwnTarget(), "", "PROXY TCP4 203.0.113.9 127.0.0.1 40000 443\r\n").status,
              400);
    EXPECT_EQ(From(kClient, port, "GET", OwnTarget(), "", kV2Header).status, 400);
}

// Each connection is opened and kept alive with one answered request.
std::unique_ptr<Connection> OpenKeptAlive(const char* source, std::uint16_t port, const std::string& preface,
                                          int* status) {
    auto connection = std::make_unique<Connection>(port, source);
    connection->Send(preface + Request("GET", "/healthz", "", true));
    *status = connection->ReceiveReply().status;
    return connection;
}

TEST_F(ProxyFlowTest, TheConnectionCapHoldsTheRealClientNeverTheProxy) {
    const std::uint16_t port = server_->port();
    std::vector<std::unique_ptr<Connection>> open;
    int status = 0;
    for (int i = 0; i < kPerClientConnections + 2; ++i) {
        open.push_back(OpenKeptAlive(kProxy, port, "", &status));
        EXPECT_EQ(status, 200) << "the trusted proxy's connection " << i;
        open.push_back(OpenKeptAlive(kBalancer, port, kV2Local, &status));
        EXPECT_EQ(status, 200) << "the balancer's own connection " << i;
    }
    for (int i = 0; i < kPerClientConnections; ++i) {
        open.push_back(OpenKeptAlive(kBalancer, port, kV2Header, &status));
        EXPECT_EQ(status, 200) << "203.0.113.9's connection " << i;
    }
    open.push_back(OpenKeptAlive(kBalancer, port, kV2Header, &status));
    EXPECT_EQ(status, 503) << "203.0.113.9 is at its cap";
    open.push_back(OpenKeptAlive(kBalancer, port, "PROXY TCP4 203.0.113.10 127.0.0.1 1 2\r\n", &status));
    EXPECT_EQ(status, 200) << "another client through the same balancer";
}

}  // namespace
}  // namespace corvane::server::testing
