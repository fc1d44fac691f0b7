// Memory running out inside a fetch: the fetch keeps what it has and returns,
// and a Content-Length never decides how much memory a fetch takes.
#include "page_fetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <chrono>

#include "find_window.h"
#include "unique_handle.h"
#include "wait_until.h"
#endif

#include "allocation_failures.h"
#include "chunk_size.h"
#include "test_http_server.h"

namespace corvane {
namespace {

using testing::FailingAllocations;
using testing::Request;
using testing::Response;

std::shared_ptr<const std::string> PatternBody(std::size_t size) {
    auto body = std::make_shared<std::string>(size, '\0');
    for (std::size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>('a' + i % 23);
    return body;
}

std::string UrlOf(testing::TestHttpServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.Listen()) + "/page";
}

TEST(PageFetchMemory, KeepsWhatFitsWhenTheBodyCannotGrow) {
    constexpr std::size_t kLimit = 1 << 20;
    const auto body = PatternBody(5'000'000);
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with Content-Length" : "without Content-Length");
        testing::TestHttpServer server([&](const Request&) {
            Response response;
            response.shared_body = body;
            if (!announced) response.length = Response::Length::kNone;
            return response;
        });
        const std::string url = UrlOf(server);

        ByteBuffer got;
        {
            const FailingAllocations out_of_memory(kLimit);
            got = PageFetch(url);
        }
        EXPECT_GT(got.size(), 0u);
        EXPECT_LE(got.size(), kLimit);
        EXPECT_EQ(got.View(), std::string_view(*body).substr(0, got.size()));
    }
}

// A server may announce any length; memory follows what actually arrives.
TEST(PageFetchMemory, AnnouncedLengthCostsNoMemory) {
    const std::string body = "0123456789";
    for (const char* announced : {"4000000000", "200000000", "1000000"}) {
        SCOPED_TRACE(announced);
        testing::TestHttpServer server([&](const Request&) {
            Response response = Response::Text(body);
            response.content_length_text = announced;
            response.break_after_body_bytes = body.size();
            return response;
        });
        const std::string url = UrlOf(server);

        ByteBuffer got;
        std::size_t largest_block = 0;
        {
            const FailingAllocations watch(FailingAllocations::kNoLimit);
            got = PageFetch(url);
            largest_block = watch.LargestRequest();
        }
        EXPECT_EQ(got.View(), body);
        // The read buffer is the largest block: the chunk size, never the announced length.
        EXPECT_LE(largest_block, net::kLargestChunkSize);
        EXPECT_LE(got.capacity(), net::kLargestChunkSize);
    }
}

#ifdef _WIN32
// Inside the tool's set-up, where a failed operator new ends the process with
// the fatal error box, running out of memory still only shortens the fetch:
// fetch_memory_child makes every operator new fail and gives C-heap blocks up
// to a size, and exits with the number of bytes it fetched.
TEST(PageFetchMemory, InsideTheToolFailuresEndTheFetchNotTheProcess) {
    const auto body = PatternBody(5'000'000);
    testing::TestHttpServer server([&](const Request&) {
        Response response;
        response.shared_body = body;
        return response;
    });
    const std::string url = UrlOf(server);
    struct Case {
        const char* name;
        std::size_t largest_block;
        bool some_body;
    };
    const Case cases[] = {
        {"no memory at all", 0, false},
        {"no memory for the read buffer", net::kLargestChunkSize - 1, false},
        {"no memory for more than 1 MiB of body", 1 << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = "\"";
        command.append(e2e::SiblingPath("fetch_memory_child.exe")).append("\" ").append(url);
        command.append(" ").append(std::to_string(c.largest_block));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &info))
            << command;
        const e2e::UniqueHandle process(info.hProcess), thread(info.hThread);
        HWND box = nullptr;
        const bool ended = e2e::WaitUntil([&] {
            box = e2e::FindProcessWindow(info.dwProcessId, e2e::IsDialogBox);
            return box != nullptr || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        }, std::chrono::seconds(60));
        if (box) {
            ADD_FAILURE() << "the fatal error box appeared";
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
        ASSERT_TRUE(ended);
        ASSERT_EQ(WaitForSingleObject(process.get(), 15000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD fetched = 0;
        GetExitCodeProcess(process.get(), &fetched);
        if (c.some_body) {
            EXPECT_GT(fetched, 0u);
            EXPECT_LE(fetched, c.largest_block);
        } else {
            EXPECT_EQ(fetched, 0u);
        }
    }
}

// The WinInet fetch reads into a buffer of its own: when that cannot be had,
// nothing is read.
TEST(PageFetchMemory, NoReadBufferNoBody) {
    testing::TestHttpServer server([](const Request&) { return Response::Text(std::string(50000, 'x')); });
    const std::string url = UrlOf(server);
    const FailingAllocations out_of_memory(net::ChunkSizeFor("50000") - 1);
    EXPECT_TRUE(PageFetch(url).empty());
    EXPECT_GT(out_of_memory.Failures(), 0u);
}
#endif

}  // namespace
}  // namespace corvane
