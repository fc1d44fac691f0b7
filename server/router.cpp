#include "router.h"

#include <memory>
#include <variant>

#include "geo/getip.h"
#include "keys/key_service.h"
#include "http/query_string.h"
#include "ops/metrics_page.h"

namespace corvane::server {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kPlainUtf8Type = "text/plain; charset=utf-8";
constexpr std::string_view kAllowed = "GET, HEAD, POST";
constexpr std::uint32_t kStoreRetrySeconds = 5;
constexpr std::string_view kKeyPath = "/key";

bool WantsPlainText(std::string_view accept) {
    return accept.find("text/plain") != std::string_view::npos &&
           accept.find("text/html") == std::string_view::npos;
}

Reply Typed(int status, std::string_view content_type, std::string body) {
    Reply reply;
    reply.status = status;
    reply.content_type = content_type;
    reply.body = std::move(body);
    return reply;
}

Reply Html(int status, std::string body) {
    Reply reply = Typed(status, kHtmlType, std::move(body));
    reply.guarded_page = true;
    return reply;
}

Reply Plain(int status, std::string body) { return Typed(status, kPlainUtf8Type, std::move(body)); }

// Which issuance limit refused: the visitor can wait, or try from elsewhere.
std::string_view IssueRefusal(keys::IssueScope scope) {
    switch (scope) {
        case keys::IssueScope::kNetwork: return "这个网络（同一 /24 或 /48 网段）领取密钥太频繁了";
        case keys::IssueScope::kAll: return "本服务这一小时发放的密钥已达上限";
        case keys::IssueScope::kClient: break;
    }
    return "这个地址领取密钥太频繁了";
}

// A refused key reads like every other error of the service: the GBK text
// with "错误: " for scripts, the page for a browser.
Reply KeyRefused(bool plain, int status, const std::string& message) {
    return plain ? TextReply(status, "错误: " + message) : Html(status, KeyRefusedHtml(message));
}

Reply NotAllowed(std::string_view allowed) {
    Reply reply = TextReply(405, "错误: 不支持这种请求方法，请使用 " + std::string(allowed) + "。");
    reply.allow = allowed;
    return reply;
}

}  // namespace

void Router::Handle(const Request& request, Responder respond) const {
    const Target target = SplitTarget(request.target);
    // HEAD is answered as GET; the HTTP front leaves the body out.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (!get && !post) return respond(NotAllowed(kAllowed));

    if (target.path == kGetipPath) {
        if (!get) return respond(NotAllowed("GET, HEAD"));
        return Getip(request, std::move(respond));
    }
    if (target.path == kKeyPath || target.path == "/") {
        if (post) return IssueKey(request, std::move(respond));
        Reply reply = Html(200, KeyPageHtml(facts_));
        reply.route = kKeyPath;
        // Where keys are handed out: a browser that reached them over TLS
        // asks for this host over TLS only from then on.
        reply.strict_transport = request.secure;
        return respond(std::move(reply));
    }
    if (target.path == ops::kHealthPath || target.path == ops::kReadyPath || target.path == ops::kMetricsPath) {
        if (!get) return respond(NotAllowed("GET, HEAD"));
        if (target.path == ops::kHealthPath) return respond(ops::HealthReply());
        if (target.path == ops::kReadyPath) return respond(ops::ReadinessReply(ops_.readiness));
        return respond(ops::MetricsReply(ops_.metrics, ops_.metrics_allowed, request.client));
    }
    respond(TextReply(404, "错误: 没有这个页面。查询地址请用 /getip?ip=地址&key=密钥，领取密钥请打开 /key。"));
}

// Answered on the event loop from the key's lease in memory, with the data
// set this loop holds; only a key this instance does not hold yet, or whose
// lease ran out, waits for the key store, on one of its workers.
void Router::Getip(const Request& request, Responder respond) const {
    auto read = ReadGetip(SplitTarget(request.target).query, request.accept, request.client);
    if (Reply* refused = std::get_if<Reply>(&read)) return respond(std::move(*refused));
    GetipRequest& getip = std::get<GetipRequest>(read);
    const auto wanted = static_cast<std::uint32_t>(getip.addresses.size());
    if (const auto use = keys_.TryUse(getip.key, wanted)) return respond(Answer(data_.ForThisThread(), getip, *use));
    auto waiting = std::make_shared<const GetipRequest>(std::move(getip));
    const std::string client = request.client ? request.client->ToString() : std::string();
    keys_.UseLater(waiting->key, wanted, client,
                   [this, waiting, data = data_.Current(), respond = std::move(respond)](const keys::KeyUse& use) {
                       respond(Answer(*data, *waiting, use));
                   });
}

Reply Router::Answer(const LocationData& data, const GetipRequest& getip, const keys::KeyUse& use) const {
    Reply reply = AnswerGetip(GetipContext{data, names_, facts_.daily_quota}, getip, use);
    // Only what is answered is charged: lookups counted and not in the reply
    // (the data failed) go back now, and the reply's own go back if it never
    // reaches the client.
    if (use.counted > reply.lookups) keys_.GiveBack(getip.key, use, use.counted - reply.lookups);
    if (reply.lookups > 0) {
        reply.if_unsent = IfUnsent([&keys = keys_, key = getip.key, use, lookups = reply.lookups] {
            keys.GiveBack(key, use, lookups);
        });
    }
    return reply;
}

// Answered from the issuance worker once the key is durable, or at the
// store's deadline: no thread of the HTTP front waits for the store.
void Router::IssueKey(const Request& request, Responder respond) const {
    const bool plain = WantsPlainText(request.accept);
    // Another site's page may not spend this visitor's (or their network's) issuance allowance.
    if (!FromOwnPageOrNoPage(request.origin, public_names_)) {
        const std::string message = "请在本服务的密钥页面（/key）上点击按钮领取密钥。";
        Reply reply = KeyRefused(plain, 403, message);
        reply.route = kKeyPath;
        reply.strict_transport = request.secure;
        return respond(std::move(reply));
    }
    const std::string client = request.client ? request.client->ToString() : std::string();
    keys_.IssueLater(client, [this, plain, secure = request.secure,
                              respond = std::move(respond)](const keys::IssueResult& result) {
        Reply reply = IssueReply(plain, result);
        reply.route = kKeyPath;
        reply.strict_transport = secure;  // as the key page's
        respond(std::move(reply));
    });
}

Reply Router::IssueReply(bool plain, const keys::IssueResult& result) const {
    Reply reply;
    switch (result.status) {
        case keys::IssueStatus::kIssued:
            reply = plain ? Plain(200, result.key) : Html(200, KeyIssuedHtml(facts_, result.key));
            reply.no_store = true;
            reply.outcome = outcomes::kKeyIssued;
            return reply;
        case keys::IssueStatus::kRateLimited: {
            const std::string message = std::string(IssueRefusal(result.limited_by)) + "，请 " +
                                        std::to_string(result.retry_after_seconds) + " 秒后再试。";
            reply = KeyRefused(plain, 429, message);
            reply.retry_after_seconds = std::max<std::uint32_t>(1, result.retry_after_seconds);
            reply.outcome = outcomes::kIssueRate;
            return reply;
        }
        case keys::IssueStatus::kStoreFailed:
            break;
    }
    const std::string message = "密钥服务暂时不可用，暂时无法领取新密钥，请稍后再试。";
    reply = KeyRefused(plain, 503, message);
    reply.retry_after_seconds = kStoreRetrySeconds;
    reply.outcome = outcomes::kKeyStoreError;
    return reply;
}

}  // namespace corvane::server
