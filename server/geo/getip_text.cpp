#include "geo/getip_text.h"

#include "geo/coordinates.h"
#include "geo/network_names.h"

namespace corvane::server {
namespace {

constexpr std::string_view kBreak = "<br>";

std::string DataLine(const LocationData& data) {
    return "数据: " + std::string(kDataSource) + " " + data.city_date + "，" + std::string(kAttribution) + "，" +
           std::string(kLicence) + "；" + std::string(kNamesAttribution);
}

// Appends "<br>" + label + value.
void AddLine(std::string* out, std::string_view label, std::string_view value) {
    out->append(kBreak).append(label).append(value);
}

void Describe(const GetipAnswer& answer, const AddressAnswer& address, std::string* out) {
    out->append("IP: ").append(address.address.ToString());
    if (address.own) out->append("（你的地址）");
    if (const SpecialRange* special = address.special) {
        AddLine(out, "类型: ", special->name);
        out->append(" (").append(special->prefix).append(")");
        AddLine(out, "说明: ", special->note);
        return;
    }
    const auto& record = address.city;
    if (!record || record->country_code.empty()) {
        AddLine(out, "国家: ", "未知（数据中没有这个地址）");
    } else {
        AddLine(out, "国家: ", answer.names.Country(record->country_code));
        out->append(" (").append(record->country_code).append(")");
        AddLine(out, "地区: ",
                record->region.empty() ? "未知" : answer.names.Subdivision(record->country_code, record->region));
        AddLine(out, "城市: ", record->city.empty() ? "未知" : answer.data.city_names.Name(*record));
        if (record->latitude && record->longitude) {
            if (const auto coordinates = CoordinatesText(*record->latitude, *record->longitude)) {
                AddLine(out, "经纬度: ", *coordinates);
            }
        }
    }
    if (const auto& asn = address.asn) {
        AddLine(out, "网络: AS", std::to_string(asn->number));
        if (const std::string_view name = NetworkName(*asn); !name.empty()) out->append(" ").append(name);
    } else {
        AddLine(out, "网络: ", "未知");
    }
}

}  // namespace

Reply GetipTextReply(const GetipAnswer& answer) {
    std::string body;
    for (std::size_t i = 0; i < answer.addresses.size(); ++i) {
        if (i > 0) body += std::string(kBreak) + std::string(kBreak);
        Describe(answer, answer.addresses[i], &body);
    }
    if (answer.not_queried > 0) {
        body += std::string(kBreak) + std::string(kBreak) + "其余 " + std::to_string(answer.not_queried) +
                " 个地址未查询: " + std::string(answer.not_queried_reason);
    }
    body += std::string(kBreak) + std::string(kBreak) + DataLine(answer.data);
    body += std::string(kBreak) + "今日剩余查询次数: " + std::to_string(answer.quota_remaining);
    return TextReply(200, body);
}

Reply GetipTextError(const GetipError& error) {
    Reply reply = TextReply(error.status, error.message);
    reply.retry_after_seconds = error.retry_after_seconds;
    return reply;
}

}  // namespace corvane::server
