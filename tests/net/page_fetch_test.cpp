// The page fetch against the fixture server: one contract, run against
// libcurl natively and against WinInet under Wine.
#include "page_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "corvane_config.h"
#include "fetch_client.h"
#include "lookup_query.h"
#include "test_http_server.h"

namespace corvane {
namespace {

using namespace std::string_literals;
using testing::Request;
using testing::Response;
using testing::TestHttpServer;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

std::string Fetched(std::string_view url) {
    const ByteBuffer body = PageFetch(url);
    return std::string(body.begin(), body.end());
}

// Bytes that show where they sit, so a lost or repeated chunk is caught.
std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

bool RunsUnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

bool HasDoubleByteText(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
}

class PageFetchTest : public ::testing::Test {
protected:
    std::string Url(const std::string& object_path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + object_path;
    }
    std::string OnlyRequestLine() {
        EXPECT_TRUE(server_.WaitForRequests(1));
        const auto requests = server_.Requests();
        return requests.empty() ? "" : requests.back().RequestLine();
    }
    void Reply(Response response) {
        server_.SetHandler([response](const Request&) { return response; });
    }

    TestHttpServer server_;
    uint16_t port_ = server_.Listen();
};

TEST_F(PageFetchTest, SendsTheRequestAsTheToolDefinesIt) {
    // A port of its own rather than the lookup server's 2100, which the
    // window's tests and a running tool may hold: the URL's port is what counts.
    TestHttpServer tool_port([](const Request&) { return Response::Text("IP: 1.2.3.4"); });
    const uint16_t port = tool_port.Listen();

    EXPECT_EQ(Fetched("http://127.0.0.1:" + std::to_string(port) + "/a/./b/../getip?ip=1.2.3.4#top"),
              "IP: 1.2.3.4");

    ASSERT_TRUE(tool_port.WaitForRequests(1));
    const Request request = tool_port.Requests()[0];
    EXPECT_EQ(request.port, port);
    EXPECT_EQ(request.RequestLine(), "GET /a/getip?ip=1.2.3.4 HTTP/1.0");
    EXPECT_EQ(request.Header("User-Agent"), kUserAgent);
    EXPECT_EQ(request.HeaderCount("User-Agent"), 1);
    const auto accept = request.Header("Accept");
    ASSERT_TRUE(accept);
    EXPECT_NE(accept->find("*/*"), std::string::npos) << *accept;
    EXPECT_FALSE(request.Header("Referer"));
    EXPECT_FALSE(request.Header("Content-Length"));  // no body
    EXPECT_EQ(request.head.find("top"), std::string::npos);
}

TEST_F(PageFetchTest, CredentialsNeverAppearInTheRequestLine) {
    EXPECT_EQ(Fetched("http://user:secret@127.0.0.1:" + std::to_string(port_) + "/x?y=1"), "ok");
    const std::string line = OnlyRequestLine();
    EXPECT_EQ(line, "GET /x?y=1 HTTP/1.0");
    EXPECT_EQ(server_.Requests()[0].head.find("user:secret"), std::string::npos);
}

TEST_F(PageFetchTest, EncodesNothingInTheQuery) {
    // A space cannot stand in a request line, so the client writes it as %20
    // on the wire; everything else arrives exactly as it was typed.
    struct Case {
        std::string query, on_the_wire;
    };
    const Case cases[] = {
        {"?ip=1.2.3.4&key=a&b", "?ip=1.2.3.4&key=a&b"},
        // Text of the ANSI code page (936): GBK pairs and a single-byte 0x80.
        {"?ip=\xd6\xd0\xb9\xfa&key=\x80x\xb1\xb1", "?ip=\xd6\xd0\xb9\xfa&key=\x80x\xb1\xb1"},
        {"?ip=%41%2e%20&key=%zz", "?ip=%41%2e%20&key=%zz"},
        {"?ip=1 2&key= k", "?ip=1%202&key=%20k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        server_.ClearRequests();
        EXPECT_EQ(Fetched(Url("/getip" + c.query)), "ok");
        const std::string expected = "GET /getip" + c.on_the_wire + " HTTP/1.0";
        const std::string line = OnlyRequestLine();
        if (RunsUnderWine() && HasDoubleByteText(c.query)) {
            // Wine's InternetCanonicalizeUrlA loses bytes from the end of a
            // URL with double-byte characters (one fewer than it holds); real
            // Windows keeps them. What does arrive must still be unencoded.
            const std::string query = line.substr(0, line.rfind(" HTTP/1.0"));
            EXPECT_EQ(expected.rfind(query, 0), 0u) << line;
            continue;
        }
        EXPECT_EQ(line, expected);
    }
}

TEST_F(PageFetchTest, ReturnsTheBodyWhateverTheContentLengthSays) {
    struct Case {
        const char* name;
        std::optional<std::string> content_length;  // nothing: no header
        std::size_t body_size;
    };
    const Case cases[] = {
        {"zero, empty body", "0", 0},
        {"one byte", "1", 1},
        {"just under the largest chunk", "102399", 102399},
        {"the largest chunk", "102400", 102400},
        {"several chunks", "5000000", 5000000},
        {"negative", "-5", 3000},
        {"no digits", "many", 3000},
        {"no header", std::nullopt, 150000},
        {"32 characters", std::string(28, '0') + "3000", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = Response::Text(Pattern(c.body_size));
        if (c.content_length) {
            response.content_length_text = c.content_length;
        } else {
            response.length = Response::Length::kNone;
        }
        Reply(response);
        EXPECT_EQ(Fetched(Url("/body")), response.body);
    }
}

TEST_F(PageFetchTest, ReturnsTheBodyOfAnErrorStatus) {
    Reply(Response::Text("no such page", 404, "Not Found"));
    EXPECT_EQ(Fetched(Url("/missing")), "no such page");
    Reply(Response::Text("", 500, "Internal Server Error"));
    EXPECT_EQ(Fetched(Url("/broken")), "");
}

TEST_F(PageFetchTest, KeepsTheBytesBeforeABrokenConnection) {
    Response response = Response::Text(Pattern(250000));
    response.break_after_body_bytes = 130000;
    Reply(response);
    EXPECT_EQ(Fetched(Url("/cut")), response.body.substr(0, 130000));
}

TEST_F(PageFetchTest, FollowsRedirectsToTheFinalBody) {
    TestHttpServer elsewhere([](const Request&) { return Response::Text("final body"); });
    const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.Listen()) + "/final";
    server_.SetHandler([&](const Request& r) {
        return r.RequestLine().find("/start") != std::string::npos ? Response::Redirect(Url("/next"))
                                                                    : Response::Redirect(target, 301);
    });
    EXPECT_EQ(Fetched(Url("/start")), "final body");
    ASSERT_TRUE(elsewhere.WaitForRequests(1));
    EXPECT_EQ(elsewhere.Requests()[0].RequestLine(), "GET /final HTTP/1.0");
    EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(PageFetchTest, RefusedUrlsMakeNoConnection) {
    std::string longest_path(2047, 'k');  // "/kkk...": 2047 characters, the most that fits
    longest_path[0] = '/';
    const std::string refused[] = {
        "",
        Url(longest_path + "k"),
        Url("/getip?ip=1.2.3.4&key=" + std::string(2030, 'k')),
        "ftp://127.0.0.1:" + std::to_string(port_) + "/file",
        "gopher://127.0.0.1:" + std::to_string(port_) + "/",
        "127.0.0.1:" + std::to_string(port_) + "/no-scheme",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url.substr(0, 40));
        EXPECT_EQ(Fetched(url), "");
    }
    // The longest path that fits still goes out; a connection made by any
    // refused URL would have been accepted before this one.
    EXPECT_EQ(Fetched(Url(longest_path)), "ok");
    EXPECT_EQ(OnlyRequestLine(), "GET " + longest_path + " HTTP/1.0");
    EXPECT_EQ(server_.ConnectionCount(), 1u);
}

TEST_F(PageFetchTest, OpensTheFetchClientOnceAndOnlyWhenNeeded) {
    const net::FetchClientState before = net::GetFetchClientState();
    EXPECT_EQ(Fetched(""), "");
    EXPECT_EQ(net::GetFetchClientState().open, before.open);
    EXPECT_EQ(net::GetFetchClientState().opened_times, before.opened_times);

    EXPECT_EQ(Fetched(Url("/one")), "ok");
    EXPECT_EQ(Fetched(Url("/two")), "ok");
    const net::FetchClientState after = net::GetFetchClientState();
    EXPECT_TRUE(after.open);
    EXPECT_EQ(after.opened_times, before.open ? before.opened_times : before.opened_times + 1);
}

TEST_F(PageFetchTest, LookupQueryShowsTheReplyAsText) {
    if (std::string_view(CORVANE_SERVER_ADDRESS) != "127.0.0.1") {
        GTEST_SKIP() << "the lookup URL goes to " CORVANE_SERVER_ADDRESS ", not the fixture";
    }
    const std::string reply = "IP: 1.2.3.4<br>Country: CN<BR>City: \xb1\xb1\xbe\xa9<br/>\0hidden"s;
    Reply(Response::Text(reply));
    NetPageFetcher fetcher;
    EXPECT_EQ(LookupQuery(fetcher, std::to_string(port_), "1.2.3.4", "K#rest"),
              "IP: 1.2.3.4\r\nCountry: CN\r\nCity: \xb1\xb1\xbe\xa9<br/>");
    EXPECT_EQ(OnlyRequestLine(), "GET /getip?ip=1.2.3.4&key=K HTTP/1.0");
}

}  // namespace
}  // namespace corvane
