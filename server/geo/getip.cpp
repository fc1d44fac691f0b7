/*
 * Turns a /getip query into a request and, once the key service has counted the use, into a reply.
 * ReadGetip picks the reply format first, then refuses a missing key, too many addresses or a
 * malformed one before any key is looked at; an empty list falls back to the caller's address.
 * AnswerGetip answers only the first use.counted addresses, using Describe against the location
 * data, and records the rest as not queried with a reason taken from the key status. Refusals
 * built here go through Refuse, which writes them in the chosen format and sets the route and
 * counter outcome.
 */
#include "geo/getip.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "geo/getip_json.h"
#include "geo/getip_text.h"
#include "keys/key_service.h"
#include "http/query_string.h"
#include "geo/special_ranges.h"

namespace corvane::server {
namespace {

using corvane::keys::KeyStatus;

// How much of a refused address is shown back.
constexpr std::size_t kEchoLimit = 60;

// Messages for people, in UTF-8; the ones with "{}" are fmt templates filled in with seconds,
// counts or the echoed address.
constexpr std::string_view kMissingKey =
    "错误: 缺少访问密钥。请点击“获取Key”，在密钥页面（本服务的 /key）免费领取一个，填入“Key”一栏后再查询。";
constexpr std::string_view kUnknownKey =
    "错误: 访问密钥无效。请检查密钥是否完整、没有输错，或在密钥页面（/key）重新领取。";
constexpr std::string_view kRevokedKey =
    "错误: 这个访问密钥已被停用。如果您是这个密钥的合法使用者，请联系本服务的管理员了解原因或恢复使用；"
    "也可以在密钥页面（/key）领取一个新的密钥。";
constexpr std::string_view kTooMany = "错误: 查询过于频繁，请 {} 秒后再试。";
constexpr std::string_view kTooManyUnknownKeys = "错误: 这个地址短时间内试了太多本服务不认识的访问密钥，请 {} 秒后再试。";
constexpr std::string_view kQuotaUsed =
    "错误: 这个密钥今天的 {} 次查询已经用完，请在 {} 秒后（UTC 零点，北京时间 08:00）再试。";
constexpr std::string_view kBadAddress =
    "错误: 地址格式不正确: “{}”。请输入点分十进制的 IPv4 地址（如 8.8.8.8）或 IPv6 地址"
    "（如 2001:4860:4860::8888），不带前导零、空格或其他字符；多个地址用英文逗号分隔。";
constexpr std::string_view kTooManyAddresses = "错误: 一次最多查询 {} 个地址（收到 {} 个）。";
constexpr std::string_view kLookupFailed = "错误: 查询数据库失败，请稍后再试。";
constexpr std::string_view kKeysUnavailable = "错误: 密钥服务暂时不可用，无法核对访问密钥，请稍后再试。";
// Seconds offered in Retry-After when the key service cannot be reached, since it gives no wait of
// its own.
constexpr std::uint32_t kKeysUnavailableRetry = 5;

constexpr std::string_view kJsonType = "application/json";

// Error codes of the JSON replies.
constexpr std::string_view kMissingKeyCode = "missing_key";
constexpr std::string_view kInvalidKeyCode = "invalid_key";
constexpr std::string_view kRevokedKeyCode = "revoked_key";
constexpr std::string_view kRateLimitedCode = "rate_limited";
constexpr std::string_view kUnknownKeyRateCode = "unknown_key_rate";
constexpr std::string_view kQuotaExhaustedCode = "quota_exhausted";
constexpr std::string_view kKeysUnavailableCode = "keys_unavailable";

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The client's bytes shown back: printable ASCII only, so that nothing the
// client sends can make the reply say more than it means (no "<br>", no bytes
// that would join a GBK character).
std::string Echo(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, kEchoLimit)) {
        const bool plain = c >= 0x20 && c < 0x7f && c != '<' && c != '>';
        shown += plain ? c : '?';
    }
    if (text.size() > kEchoLimit) shown += "…";
    return shown;
}

// An explicit format parameter wins; any other value, such as "xml", falls back to a substring
// search of the Accept header.
GetipFormat ChooseFormat(std::string_view query, std::string_view accept) {
    std::string decoded;
    const auto format = QueryParameter(query, "format", &decoded);
    if (format == "json") return GetipFormat::kJson;
    if (format == "text") return GetipFormat::kText;
    return accept.find(kJsonType) != std::string_view::npos ? GetipFormat::kJson : GetipFormat::kText;
}

// What the counters call a refusal or a stop with this code.
std::string_view OutcomeOf(std::string_view code) {
    // Codes not listed here, such as "bad_address" or "lookup_failed", and the empty code of a
    // fully answered request, give an empty outcome.
    if (code == kMissingKeyCode) return outcomes::kNoKey;
    if (code == kInvalidKeyCode) return outcomes::kBadKey;
    if (code == kRevokedKeyCode) return outcomes::kRevokedKey;
    if (code == kRateLimitedCode) return outcomes::kRate;
    if (code == kUnknownKeyRateCode) return outcomes::kUnknownKeyRate;
    if (code == kQuotaExhaustedCode) return outcomes::kQuota;
    if (code == kKeysUnavailableCode) return outcomes::kKeyStoreError;
    return {};
}

// Shared by ReadGetip and AnswerGetip so every refusal carries the /getip route and its counter
// outcome.
Reply Refuse(GetipFormat format, const GetipError& error) {
    Reply reply = format == GetipFormat::kJson ? GetipJsonError(error) : GetipTextError(error);
    reply.route = kGetipPath;
    reply.outcome = OutcomeOf(error.code);
    return reply;
}

// The error for a key use that counted nothing.
GetipError RefusedUse(const keys::KeyUse& use, std::uint32_t daily_quota) {
    // Retry-After is at least one second even when the key service reports zero.
    const std::uint32_t retry = std::max<std::uint32_t>(1, use.retry_after_seconds);
    switch (use.status) {
        case KeyStatus::kOk:  // nothing was asked for
        case KeyStatus::kUnknown: return {403, kInvalidKeyCode, std::string(kUnknownKey)};
        case KeyStatus::kMissing: return {401, kMissingKeyCode, std::string(kMissingKey)};
        case KeyStatus::kRevoked: return {403, kRevokedKeyCode, std::string(kRevokedKey)};
        case KeyStatus::kRateLimited:
            return {429, kRateLimitedCode, fmt::format(kTooMany, use.retry_after_seconds), retry};
        case KeyStatus::kTooManyUnknownKeys:
            return {429, kUnknownKeyRateCode, fmt::format(kTooManyUnknownKeys, use.retry_after_seconds), retry};
        case KeyStatus::kQuotaExhausted:
            return {429, kQuotaExhaustedCode,
                    fmt::format(kQuotaUsed, use.quota > 0 ? use.quota : daily_quota, use.retry_after_seconds), retry};
        case KeyStatus::kUnavailable:
            return {503, kKeysUnavailableCode, std::string(kKeysUnavailable), kKeysUnavailableRetry};
    }
    // Reached only for a status value that no case names.
    return {403, kInvalidKeyCode, std::string(kUnknownKey)};
}

// Why the addresses after the counted ones were not looked up: code and sentence.
std::pair<std::string_view, std::string_view> Unanswered(KeyStatus status) {
    // Any status other than quota or unavailability is reported as rate limiting.
    switch (status) {
        case KeyStatus::kQuotaExhausted: return {kQuotaExhaustedCode, "今天的查询次数已经用完。"};
        case KeyStatus::kUnavailable: return {kKeysUnavailableCode, "密钥服务暂时不可用，请稍后再试。"};
        default: return {kRateLimitedCode, "查询过于频繁，请稍后再试。"};
    }
}

// One address's facts; false when the database failed.
bool Describe(const LocationData& data, const IpAddress& address, bool own, AddressAnswer* answer) {
    answer->address = address;
    answer->own = own;
    // Reserved and special ranges are answered from the range table alone, with no database or ASN
    // lookup.
    answer->special = FindSpecialRange(address);
    if (answer->special != nullptr) return true;
    // IPv4 addresses go to the IPv4 city database, all others to the IPv6 one.
    const CityDatabase& city = address.is_v4() ? *data.city_v4 : *data.city_v6;
    std::string error;
    answer->city = city.Lookup(address, &error);
    // A non-empty error is a database failure; an address simply not found leaves error empty and
    // city unset, and still counts as answered.
    if (!error.empty()) return false;
    answer->asn = data.asn.Find(address);
    return true;
}

}  // namespace

// The format is chosen before anything is refused, so even the first refusal comes back as JSON
// when JSON was asked for.
std::variant<GetipRequest, Reply> ReadGetip(std::string_view query, std::string_view accept,
                                            const std::optional<IpAddress>& client) {
    GetipRequest request;
    request.format = ChooseFormat(query, accept);
    const auto refuse = [&request](int status, std::string_view code, std::string message) {
        return Refuse(request.format, GetipError{status, code, std::move(message)});
    };
    std::string decoded_key;
    // An absent key parameter and one of blanks only both end up empty and are refused with 401.
    request.key = GetipKey(Trim(QueryParameter(query, "key", &decoded_key).value_or("")));
    if (request.key.empty()) return refuse(401, kMissingKeyCode, std::string(kMissingKey));

    // Pieces of the list are trimmed; empty pieces are skipped; no address at
    // all asks for the caller's own. All are counted, the most one request
    // may ask for are kept.
    std::string decoded_list;
    const std::string_view list = QueryParameter(query, "ip", &decoded_list).value_or("");
    boost::container::static_vector<std::string_view, kMaxAddressesPerRequest> pieces;
    std::size_t count = 0;
    for (std::string_view rest = list;;) {
        const auto comma = rest.find(',');
        if (const std::string_view piece = Trim(rest.substr(0, comma)); !piece.empty()) {
            if (count++ < pieces.capacity()) pieces.push_back(piece);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (count > kMaxAddressesPerRequest) {
        return refuse(400, "too_many_addresses", fmt::format(kTooManyAddresses, kMaxAddressesPerRequest, count));
    }
    // The first malformed piece refuses the whole request and is echoed back through Echo.
    for (const std::string_view piece : pieces) {
        const auto address = ParseIpAddress(piece);
        if (!address) return refuse(400, "bad_address", fmt::format(kBadAddress, Echo(piece)));
        request.addresses.push_back(*address);
    }
    // No address given asks for the caller's own; without a known caller address the refusal
    // echoes an empty string.
    if (request.addresses.empty()) {
        if (!client) return refuse(400, "bad_address", fmt::format(kBadAddress, ""));
        request.addresses.push_back(*client);
        request.own = true;
    }
    return request;
}

Reply AnswerGetip(const GetipContext& context, const GetipRequest& request, const keys::KeyUse& use) {
    // A use that counted nothing is refused with a message chosen by the key status.
    if (use.counted == 0) return Refuse(request.format, RefusedUse(use, context.daily_quota));
    // Each address counts as one lookup of the key's quota: only the counted ones are answered.
    GetipAnswer answer{{}, 0, {}, {}, use.remaining_today, context.data, context.names};
    // With five addresses and three counted, three are described and the other two are reported as
    // not queried.
    for (std::size_t i = 0; i < use.counted && i < request.addresses.size(); ++i) {
        // Each answer is added first and then filled in; one database failure refuses the whole
        // request, including addresses already described.
        if (!Describe(context.data, request.addresses[i], request.own, &answer.addresses.emplace_back())) {
            return Refuse(request.format, {500, "lookup_failed", std::string(kLookupFailed)});
        }
    }
    if (use.counted < request.addresses.size()) {
        answer.not_queried = request.addresses.size() - use.counted;
        std::tie(answer.not_queried_code, answer.not_queried_reason) = Unanswered(use.status);
    }
    Reply reply = request.format == GetipFormat::kJson ? GetipJsonReply(answer) : GetipTextReply(answer);
    reply.route = kGetipPath;
    // Empty when every address was answered, otherwise the outcome of the reason the rest were
    // skipped.
    reply.outcome = OutcomeOf(answer.not_queried_code);
    // Lookups actually made, which can be fewer than the addresses asked for.
    reply.lookups = static_cast<std::uint32_t>(answer.addresses.size());
    return reply;
}

}  // namespace corvane::server
