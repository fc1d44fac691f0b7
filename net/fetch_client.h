// The one process-wide fetch client: closed at start, opened by the first
// fetch that needs it, closed when the process ends.
#pragma once

#include <string_view>

#include "page_fetcher.h"

namespace corvane::net {

struct FetchClientState {
    bool open = false;
    int opened_times = 0;  // successful openings since the process started
};

// For tests: whether the client is open and how often it was opened.
FetchClientState GetFetchClientState();

// The platform's fetch of a non-empty URL through the client. The body and
// the read buffer report running out of memory to the fetch itself (see
// ByteBuffer). The WinInet fetch allocates nothing else; elsewhere the URL's
// copies may throw std::bad_alloc before anything was sent, and the handles
// opened so far close on the way out.
ByteBuffer FetchWithClient(std::string_view url);

}  // namespace corvane::net
