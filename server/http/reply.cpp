/*
 * Builds HTTP/1.1 replies: text bodies converted to GBK, and a serializer that writes the status
 * line and headers in a fixed order, ending with a Connection header and the blank line. IfUnsent
 * pairs an undo action with a reply and runs it when its last copy is destroyed, unless Delivered
 * cleared it first.
 */
#include "http/reply.h"

#include <ostream>  // boost/beast/http/status.hpp uses it without including it

#include <boost/beast/http/status.hpp>

#include "http/gbk.h"

namespace corvane::server {

struct IfUnsent::Undo {
    std::function<void()> action;
    // Copies of an IfUnsent share this one object, so the action runs once, when the last copy
    // goes.
    ~Undo() {
        if (action) action();
    }
};

IfUnsent::IfUnsent(std::function<void()> undo) : undo_(std::make_shared<Undo>()) {
    undo_->action = std::move(undo);
}

void IfUnsent::Delivered() {
    // Clearing the shared action, rather than this copy's pointer, stops every other copy from
    // running it too.
    if (undo_) undo_->action = nullptr;
}

constexpr std::string_view kGbkTextType = "text/plain; charset=GBK";
constexpr std::string_view kServerName = "corvane";
// The pages need nothing from elsewhere (their style is inline), post their
// form only here, and may not be framed by another site to trick a click.
constexpr std::string_view kPageGuards =
    "\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'none'"
    "\r\nX-Frame-Options: DENY"
    "\r\nReferrer-Policy: same-origin";
// A year. Not includeSubDomains: the service cannot speak for the other hosts
// of its domain.
constexpr std::string_view kStrictTransport = "\r\nStrict-Transport-Security: max-age=31536000";

Reply TextReply(int status, std::string_view utf8_text) { return GbkTextReply(status, Utf8ToGbk(utf8_text)); }

Reply GbkTextReply(int status, std::string gbk_body) {
    Reply reply;
    reply.status = status;
    reply.content_type = kGbkTextType;
    reply.body = std::move(gbk_body);
    return reply;
}

std::string_view ReasonPhrase(int status) {
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    // Codes outside Beast's status table get Unknown rather than an empty phrase.
    if (known == boost::beast::http::status::unknown) return "Unknown";
    const auto phrase = boost::beast::http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

std::string SerializeReply(const Reply& reply, bool keep_alive, BodySent body) {
    std::string out;
    // 200 bytes is an estimate of the head's size, so most replies need one allocation.
    out.reserve(200 + reply.body.size());
    AppendReplyHead(reply, keep_alive, &out);
    // When the body is left out, the head still announces its full length in Content-Length.
    if (body == BodySent::kYes) out += reply.body;
    return out;
}

void AppendReplyHead(const Reply& reply, bool keep_alive, std::string* head) {
    std::string& out = *head;
    out += "HTTP/1.1 ";
    out += std::to_string(reply.status);
    out += ' ';
    out += ReasonPhrase(reply.status);
    out += "\r\nServer: ";
    out += kServerName;
    if (!reply.content_type.empty()) {
        out += "\r\nContent-Type: ";
        out += reply.content_type;
        out += "\r\nX-Content-Type-Options: nosniff";
    }
    out += "\r\nContent-Length: ";
    out += std::to_string(reply.body.size());
    // Zero means no Retry-After header, so a delay of zero seconds cannot be sent.
    if (reply.retry_after_seconds != 0) {
        out += "\r\nRetry-After: ";
        out += std::to_string(reply.retry_after_seconds);
    }
    if (!reply.allow.empty()) {
        out += "\r\nAllow: ";
        out += reply.allow;
    }
    if (reply.no_store) out += "\r\nCache-Control: no-store";
    if (reply.guarded_page) out += kPageGuards;
    if (reply.strict_transport) out += kStrictTransport;
    // The Connection header always comes last and carries the blank line that ends the head.
    out += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
}

}  // namespace corvane::server
