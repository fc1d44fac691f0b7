// The page fetch over WinInet. Nothing here allocates through operator new:
// the URL's copy and parts live in fixed areas (a canonical URL longer than
// its first area in a heap block), and the read buffer and the body come from
// the C heap. So running out of memory is the fetch's own business, an empty
// or partial result, even inside the tool, whose new handler ends the process.
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "chunk_size.h"
#include "fetch_client.h"
#include "fetch_constants.h"
#include "fetch_url.h"
#include "heap_block.h"
#include "page_fetch.h"

namespace corvane {
namespace {

using net::HeapBlock;

struct InternetHandleCloser {
    void operator()(HINTERNET handle) const { InternetCloseHandle(handle); }
};
// HINTERNET is a void*: the owning pointer closes it exactly once.
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;

// The root handle: opened by the first fetch that gets as far as connecting,
// kept for every later fetch, closed when the process ends.
class FetchClient {
public:
    HINTERNET Root() {
        if (!root_) {
            root_.reset(InternetOpenA(net::kUserAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
            if (root_) ++opened_times_;
        }
        return root_.get();
    }
    net::FetchClientState State() const { return {root_ != nullptr, opened_times_}; }

private:
    InternetHandle root_;
    int opened_times_ = 0;
};

// A static object, set up with the process and closed while it exits.
FetchClient g_client;

FetchClient& Client() { return g_client; }

// The URL as the ANSI calls take it: cut at "#" and terminated.
HeapBlock TerminatedCopy(std::string_view text) {
    HeapBlock copy = net::AllocateHeapBlock(text.size() + 1);
    if (copy) {
        std::memcpy(copy.get(), text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// An area for the canonical URL, zeroed and with one byte beyond what the
// call is told: an ANSI layer that works in wide characters underneath
// (Wine's) reports and writes characters, not bytes, for a URL with
// double-byte characters, and leaves no terminator after a shortened result.
// So the text is taken up to its first zero byte, never by the reported length.
HeapBlock ZeroedArea(DWORD size) {
    HeapBlock area = net::AllocateHeapBlock(std::size_t{size} + 1);
    if (area) std::memset(area.get(), 0, std::size_t{size} + 1);
    return area;
}

// The canonical form of `url`, terminated: in `area` when it fits, otherwise
// in `larger`. Null when the URL is refused or memory ran out.
const char* Canonicalize(const char* url, char (&area)[net::kCanonicalUrlArea + 1], HeapBlock& larger) {
    DWORD size = net::kCanonicalUrlArea;
    if (InternetCanonicalizeUrlA(url, area, &size, ICU_NO_ENCODE)) return area;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    // `size` now holds the area needed, terminator included.
    larger = ZeroedArea(size);
    if (!larger || !InternetCanonicalizeUrlA(url, larger.get(), &size, ICU_NO_ENCODE)) return nullptr;
    return larger.get();
}

// The parts of a canonical URL, each in an area of its own size limit.
struct CrackedUrl {
    net::Scheme scheme = net::Scheme::kOther;
    INTERNET_PORT port = 0;
    char host[net::kHostNameArea];
    char path[net::kObjectPathArea];  // the path with its query
    char user[net::kUserNameArea];
    char password[net::kPasswordArea];
};

bool Crack(const char* url, CrackedUrl& parts) {
    URL_COMPONENTSA components{};
    components.dwStructSize = sizeof components;
    components.lpszHostName = parts.host;
    components.dwHostNameLength = sizeof parts.host;
    components.lpszUrlPath = parts.path;
    components.dwUrlPathLength = sizeof parts.path;
    components.lpszUserName = parts.user;
    components.dwUserNameLength = sizeof parts.user;
    components.lpszPassword = parts.password;
    components.dwPasswordLength = sizeof parts.password;
    // No area for the scheme's name nor for the extra information, so the
    // path keeps its query.
    if (!InternetCrackUrlA(url, 0, 0, &components)) return false;
    // On success each length leaves room for the terminator.
    parts.host[components.dwHostNameLength] = '\0';
    parts.path[components.dwUrlPathLength] = '\0';
    parts.user[components.dwUserNameLength] = '\0';
    parts.password[components.dwPasswordLength] = '\0';
    parts.scheme = components.nScheme == INTERNET_SCHEME_HTTP    ? net::Scheme::kHttp
                   : components.nScheme == INTERNET_SCHEME_HTTPS ? net::Scheme::kHttps
                                                                 : net::Scheme::kOther;
    parts.port = components.nPort;
    return true;
}

// The system's preconfigured proxy, with no proxy credentials of our own.
// Failures are ignored: without a system proxy the request goes direct.
void UseSystemProxy(HINTERNET root, HINTERNET connection) {
    INTERNET_PROXY_INFO proxy{};
    proxy.dwAccessType = INTERNET_OPEN_TYPE_PRECONFIG;
    InternetSetOptionA(root, INTERNET_OPTION_PROXY, &proxy, sizeof proxy);
    char empty[] = "";
    InternetSetOptionA(connection, INTERNET_OPTION_PROXY_USERNAME, empty, sizeof empty);
    InternetSetOptionA(connection, INTERNET_OPTION_PROXY_PASSWORD, empty, sizeof empty);
}

// The read size from the Content-Length text; the default when there is
// none or it is too long for its area.
std::uint32_t ChunkSize(HINTERNET request) {
    char text[net::kLengthAreaSize];
    DWORD size = sizeof text;
    if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) {
        return net::ChunkSizeFor(std::nullopt);
    }
    return net::ChunkSizeFor(std::string_view(text, size));
}

// The Content-Length only sizes the read buffer: the body grows from what
// arrives, so a length announced but never sent costs nothing.
void ReadBody(HINTERNET request, ByteBuffer& body) {
    const std::uint32_t chunk_size = ChunkSize(request);
    const HeapBlock buffer = net::AllocateHeapBlock(chunk_size);
    if (!buffer) return;
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(request, buffer.get(), chunk_size, &got) || got == 0) return;
        if (!body.Append(buffer.get(), got)) return;  // what was collected stands
    }
}

}  // namespace

namespace net {
FetchClientState GetFetchClientState() { return Client().State(); }

ByteBuffer FetchWithClient(std::string_view url) {
    ByteBuffer body;
    const HeapBlock cut = TerminatedCopy(net::CutFragment(url));
    if (!cut) return body;
    char area[net::kCanonicalUrlArea + 1] = {};  // see ZeroedArea
    HeapBlock larger;
    const char* const canonical = Canonicalize(cut.get(), area, larger);
    if (!canonical) return body;
    CrackedUrl parts;
    if (!Crack(canonical, parts)) return body;
    const DWORD flags = kRequestFlags | (parts.scheme == net::Scheme::kHttps ? INTERNET_FLAG_SECURE : 0);

    const HINTERNET root = Client().Root();
    if (!root) return body;
    // Declared before the request so that it is closed after it.
    const InternetHandle connection(InternetConnectA(root, parts.host, parts.port, parts.user, parts.password,
                                                     INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection || parts.scheme == net::Scheme::kOther) return body;
    UseSystemProxy(root, connection.get());

    const char* accept_types[] = {net::kAcceptTypeEntry, nullptr};
    const InternetHandle request(HttpOpenRequestA(connection.get(), net::kVerb, parts.path, net::kHttpVersion,
                                                  nullptr, accept_types, flags, 0));
    if (!request) return body;
    if (!HttpSendRequestA(request.get(), net::kExtraHeaders, net::kExtraHeadersLength, nullptr, 0)) {
        return body;
    }
    ReadBody(request.get(), body);
    return body;
}
}  // namespace net

}  // namespace corvane
