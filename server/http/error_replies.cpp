/*
 * Builds the fixed text replies for requests refused before any handler runs. The limit refusals
 * (414, 431, 413, 408 and the 503 for too many connections) go through OverLimit, which tags them
 * kLimits. Malformed requests, the 503 for stopping and plain HTTP on a TLS port keep TextReply's
 * own outcome.
 */
#include "http/error_replies.h"

namespace corvane::server {
namespace {

// A request refused by one of the front's limits (counted as such).
Reply OverLimit(int status, std::string_view utf8_text) {
    Reply reply = TextReply(status, utf8_text);
    // Set after TextReply, so this tag replaces whatever outcome TextReply gave.
    reply.outcome = outcomes::kLimits;
    return reply;
}

}  // namespace

Reply BadRequestReply() {
    return TextReply(400,
                     "错误: 请求格式不正确。地址和密钥中不能含空格或其他特殊字符，"
                     "请只输入地址（如 8.8.8.8）和密钥本身。");
}

Reply BadForwardingReply(std::string_view header) {
    return TextReply(400, "错误: 代理转发的客户地址（" + std::string(header) + " 请求头）格式不正确。");
}

Reply UriTooLongReply() { return OverLimit(414, "错误: 请求地址太长。"); }

Reply HeadersTooLargeReply() { return OverLimit(431, "错误: 请求头太大或太多。"); }

Reply BodyTooLargeReply() { return OverLimit(413, "错误: 请求内容太大。"); }

Reply TimeoutReply() { return OverLimit(408, "错误: 请求发送得太慢，连接已关闭。"); }

// Unlike OverloadedReply's 503, this one is not counted as a limit refusal.
Reply StoppingReply() { return TextReply(503, "错误: 服务器正在停止，请稍后再试。"); }

Reply PlainHttpOnTlsPortReply() {
    return TextReply(400, "错误: 这个端口只接受 HTTPS 连接，请把地址开头的 http:// 改为 https://。");
}

Reply OverloadedReply() { return OverLimit(503, "错误: 服务器繁忙（连接过多），请稍后再试。"); }

}  // namespace corvane::server
