// libFuzzer target: what a proxy may send before or inside a request, through
// the PROXY header scan and the forwarding header walk. Nothing may read out
// of bounds, a complete header ends within the bytes and the limit, and the
// scan of a complete header's own bytes agrees with the scan of more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/forwarded.h"
#include "http/proxy_protocol.h"

namespace {

using namespace corvane::server;

void CheckProxyHeader(std::string_view bytes) {
    const ProxyHeaderScan scan = ScanProxyHeader(bytes);
    if (scan.state != ProxyHeaderState::kComplete) return;
    if (scan.size == 0 || scan.size > bytes.size() || scan.size > kMaxProxyHeader) std::abort();
    const std::string exact(bytes.substr(0, scan.size));
    const ProxyHeaderScan again = ScanProxyHeader(exact);
    if (again.state != ProxyHeaderState::kComplete || again.size != scan.size || again.client != scan.client) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly sized copies, so any read past the end is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CheckProxyHeader(bytes);
    // The same bytes as header fields (split at line ends), under each header.
    std::vector<std::string> lines;
    std::string_view rest = bytes;
    while (true) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::vector<std::string_view> fields(lines.begin(), lines.end());
    std::string error;
    static const NetworkList trusted = *NetworkList::Parse("10.0.0.0/8,2001:db8::/32", &error);
    for (const auto header : {ForwardingHeader::kForwarded, ForwardingHeader::kXForwardedFor,
                              ForwardingHeader::kXRealIp}) {
        const ForwardedClient found = FindForwardedClient(header, fields, trusted);
        if (found.state == ForwardedState::kFound && !(found.client.is_v4() || found.client.family == AF_INET6)) {
            std::abort();
        }
    }
    return 0;
}
