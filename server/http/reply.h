// A reply of the service and its bytes on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::server {

// What is undone when a reply never reaches its client (the key uses it was
// charged, say): the undo runs when the last copy goes, unless one of them
// was marked delivered. A reply dropped anywhere (a failed write, a HEAD
// request, a server that stopped before sending it) so undoes it.
class IfUnsent {
public:
    IfUnsent() = default;
    explicit IfUnsent(std::function<void()> undo);
    // The reply left whole: nothing is undone.
    void Delivered();

private:
    struct Undo;
    std::shared_ptr<Undo> undo_;
};

struct Reply {
    int status = 200;
    std::string_view content_type;          // one of the service's own constants
    std::string body;
    std::uint32_t retry_after_seconds = 0;  // sent as Retry-After when not 0
    std::string_view allow;                 // sent as Allow when not empty (405); a constant
    bool no_store = false;                  // Cache-Control: no-store (pages holding a key)
    bool guarded_page = false;              // an HTML page: no outside sources, no framing, no referrer outside
    bool strict_transport = false;          // Strict-Transport-Security: browsers come back over TLS only
    IfUnsent if_unsent;                     // marked delivered once the body has left

    // For the operator's counters and log, never sent.
    std::string_view route;    // "/getip", "/key", …; empty for the front's own replies
    std::string_view outcome;  // what happened beyond the status: one of outcomes::, or empty
    std::uint32_t lookups = 0; // addresses answered
};

// Reply::outcome values: why a request was refused, or what it changed.
namespace outcomes {
inline constexpr std::string_view kNoKey = "no_key";
inline constexpr std::string_view kBadKey = "bad_key";
inline constexpr std::string_view kRevokedKey = "revoked_key";  // an operator revoked it
inline constexpr std::string_view kRate = "rate";          // a key's lookups per second
inline constexpr std::string_view kQuota = "quota";        // a key's lookups per day
inline constexpr std::string_view kUnknownKeyRate = "unknown_key_rate";  // keys looked up in the store per client
inline constexpr std::string_view kIssueRate = "issue_rate";  // keys per client address
inline constexpr std::string_view kLimits = "limits";      // request size, time or connections
inline constexpr std::string_view kKeyIssued = "key_issued";
inline constexpr std::string_view kKeyStoreError = "key_store_error";
}  // namespace outcomes

// The GBK text/plain reply the desktop tool shows: UTF-8 text in, GBK body out.
Reply TextReply(int status, std::string_view utf8_text);
// The same reply for a body built in GBK.
Reply GbkTextReply(int status, std::string gbk_body);

// Status line, headers and body as one block, so that the reply leaves in one
// write: headers and body written apart meet Nagle's algorithm and the peer's
// delayed ACK and stall each reply by tens of milliseconds.
// kNo answers HEAD: the headers describe the body (its length too) but leave it out.
enum class BodySent { kYes, kNo };
std::string SerializeReply(const Reply& reply, bool keep_alive, BodySent body = BodySent::kYes);

// The status line and headers alone, appended to *head: a session sends them
// and the body in one gathered write, from buffers it keeps between requests.
void AppendReplyHead(const Reply& reply, bool keep_alive, std::string* head);

std::string_view ReasonPhrase(int status);

}  // namespace corvane::server
