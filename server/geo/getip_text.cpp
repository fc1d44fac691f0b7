#include "geo/getip_text.h"

#include <charconv>
#include <cstdint>

#include "geo/coordinates.h"
#include "geo/network_names.h"
#include "http/gbk.h"

namespace corvane::server {
namespace {

// The body is written in GBK as it is built: the fixed Chinese text is
// converted once, here, and only names and notes, which vary, are converted as
// they are appended (a body converted whole cost a tenth of a request).
constexpr std::string_view kBreak = "<br>";

struct FixedText {
    std::string own = Utf8ToGbk("（你的地址）");
    std::string kind = Utf8ToGbk("<br>类型: ");
    std::string note = Utf8ToGbk("<br>说明: ");
    std::string country = Utf8ToGbk("<br>国家: ");
    std::string not_in_data = Utf8ToGbk("<br>国家: 未知（数据中没有这个地址）");
    std::string region = Utf8ToGbk("<br>地区: ");
    std::string city = Utf8ToGbk("<br>城市: ");
    std::string unknown = Utf8ToGbk("未知");
    std::string coordinates = Utf8ToGbk("<br>经纬度: ");
    std::string asn = Utf8ToGbk("<br>网络: AS");
    std::string no_network = Utf8ToGbk("<br>网络: 未知");
    std::string others = Utf8ToGbk("<br><br>其余 ");
    std::string not_queried = Utf8ToGbk(" 个地址未查询: ");
};

const FixedText& Fixed() {
    static const FixedText text;
    return text;
}

// The closing lines up to the count of lookups left: the data's attribution,
// which changes only with the data's date. Converted once per date on each
// thread rather than with every reply.
const std::string& Closing(const LocationData& data) {
    thread_local std::string date;
    thread_local std::string closing;
    if (closing.empty() || date != data.city_date) {
        date = data.city_date;
        closing = Utf8ToGbk("<br><br>数据: " + std::string(kDataSource) + " " + data.city_date + "，" +
                            std::string(kAttribution) + "，" + std::string(kLicence) + "；" +
                            std::string(kNamesAttribution) + "<br>今日剩余查询次数: ");
    }
    return closing;
}

void AppendNumber(std::string* out, std::uint64_t number) {
    char digits[20];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out->append(digits, end);
}

void Describe(const GetipAnswer& answer, const AddressAnswer& address, std::string* out) {
    const FixedText& fixed = Fixed();
    out->append("IP: ");
    address.address.AppendTo(out);
    if (address.own) out->append(fixed.own);
    if (const SpecialRange* special = address.special) {
        out->append(fixed.kind);
        AppendGbk(out, special->name);
        out->append(" (").append(special->prefix).append(")");
        out->append(fixed.note);
        AppendGbk(out, special->note);
        return;
    }
    const auto& record = address.city;
    if (!record || record->country_code.empty()) {
        out->append(fixed.not_in_data);
    } else {
        out->append(fixed.country);
        AppendGbk(out, answer.names.Country(record->country_code));
        out->append(" (");
        AppendGbk(out, record->country_code);
        out->append(")");
        out->append(fixed.region);
        if (record->region.empty()) {
            out->append(fixed.unknown);
        } else {
            AppendGbk(out, answer.names.Subdivision(record->country_code, record->region));
        }
        out->append(fixed.city);
        if (record->city.empty()) {
            out->append(fixed.unknown);
        } else {
            for (const std::string_view piece : answer.data.city_names.Name(*record).pieces) AppendGbk(out, piece);
        }
        if (record->latitude && record->longitude && IsOnEarth(*record->latitude, *record->longitude)) {
            out->append(fixed.coordinates);
            AppendCoordinates(out, *record->latitude, *record->longitude);
        }
    }
    if (const auto& asn = address.asn) {
        out->append(fixed.asn);
        AppendNumber(out, asn->number);
        if (const std::string_view name = NetworkName(*asn); !name.empty()) {
            out->append(" ");
            AppendGbk(out, name);
        }
    } else {
        out->append(fixed.no_network);
    }
}

}  // namespace

Reply GetipTextReply(const GetipAnswer& answer) {
    // Room for a usual reply, so that the body is not moved as it grows.
    constexpr std::size_t kAddressRoom = 256;
    const std::string& closing = Closing(answer.data);
    std::string body;
    body.reserve(answer.addresses.size() * kAddressRoom + closing.size() + kAddressRoom);
    for (std::size_t i = 0; i < answer.addresses.size(); ++i) {
        if (i > 0) body.append(kBreak).append(kBreak);
        Describe(answer, answer.addresses[i], &body);
    }
    if (answer.not_queried > 0) {
        body.append(Fixed().others);
        AppendNumber(&body, answer.not_queried);
        body.append(Fixed().not_queried);
        AppendGbk(&body, answer.not_queried_reason);
    }
    body.append(closing);
    AppendNumber(&body, answer.quota_remaining);
    return GbkTextReply(200, std::move(body));
}

Reply GetipTextError(const GetipError& error) {
    Reply reply = TextReply(error.status, error.message);
    reply.retry_after_seconds = error.retry_after_seconds;
    return reply;
}

}  // namespace corvane::server
