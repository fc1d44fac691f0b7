#include "geo/network_names.h"

#include <strings.h>

#include <algorithm>
#include <array>

#include "geo/asn_table.h"

namespace corvane::server {
namespace {

struct NetworkRow {
    std::uint32_t asn;
    std::string_view chinese;
};

// Sorted by ASN. Each row's comment is the holder the ASN data
// (data/asn/asn-ipv4-num.csv or asn-ipv6.csv, from the regional registries)
// gives for it.
constexpr std::array kNetworks = std::to_array<NetworkRow>({
    {4134, "中国电信"},              // Chinanet (the 163 backbone)
    {4538, "中国教育网"},            // China Education and Research Network Center (CERNET)
    {4808, "中国联通"},              // China Unicom Beijing Province Network
    {4809, "中国电信 CN2"},          // China Telecom Next Generation Carrier Network
    {4811, "中国电信"},              // China Telecom (Group)
    {4812, "中国电信"},              // China Telecom (Group)
    {4816, "中国电信"},              // China Telecom (Group)
    {4837, "中国联通"},              // CHINA UNICOM China169 Backbone
    {7497, "中国科技网"},            // CNIC-CAS (CSTNET)
    {7641, "中国广电"},              // China Broadcasting TV Net
    {9394, "中国铁通"},              // China TieTong Telecommunications Corporation
    {9808, "中国移动"},              // China Mobile
    {9929, "中国联通 工业互联网"},   // CHINA UNICOM Industrial Internet Backbone
    {10099, "中国联通国际"},         // China Unicom (Hong Kong) Operations Limited
    {17621, "中国联通"},             // China Unicom Shanghai network
    {17622, "中国联通"},             // China Unicom Guangzhou network
    {17623, "中国联通"},             // China Unicom Shenzen network
    {17816, "中国联通"},             // China Unicom IP network China169 Guangdong province
    {23764, "中国电信国际"},         // China Telecom Global Limited
    {23910, "中国教育网 CERNET2"},   // China Next Generation Internet CERNET2 (IPv6 ranges)
    {24348, "中国教育网 CERNET2"},   // CERNET2 IX at Tsinghua University
    {24400, "中国移动"},             // China Mobile
    {24429, "阿里巴巴"},             // Zhejiang Taobao Network Co. Ltd
    {24445, "中国移动"},             // China Mobile
    {37963, "阿里云"},               // Hangzhou Alibaba Advertising Co. Ltd.
    {38365, "百度"},                 // Beijing Baidu Netcom Science and Technology Co. Ltd.
    {45090, "腾讯云"},               // Shenzhen Tencent Computer Systems Company Limited
    {45102, "阿里云"},               // Alibaba (US) Technology Co. Ltd.
    {55967, "百度"},                 // Beijing Baidu Netcom Science and Technology Co. Ltd.
    {55990, "华为云"},               // Huawei Cloud Service data center
    {56040, "中国移动"},             // China Mobile Communications Corporation
    {56041, "中国移动"},             // China Mobile Communications Corporation
    {56042, "中国移动"},             // China Mobile Communications Corporation
    {56044, "中国移动"},             // China Mobile Communications Corporation
    {56046, "中国移动"},             // China Mobile Communications Corporation
    {56047, "中国移动"},             // China Mobile Communications Corporation
    {56048, "中国移动"},             // China Mobile Communications Corporation
    {58453, "中国移动国际"},         // China Mobile International Limited
    {58466, "中国电信"},             // CHINANET Guangdong province network
    {58563, "中国电信"},             // CHINANET Hubei province network
    {59019, "金山云"},               // Beijing Kingsoft Cloud Internet Technology Co. Ltd
    {131486, "京东云"},              // Beijing Jingdong 360 Degree E-commerce Co. Ltd.
    {132203, "腾讯云"},              // Shenzhen Tencent Computer Systems Company Limited
    {132525, "中国移动"},            // China Mobile Communications Corporation
    {133478, "腾讯云"},              // Tencent Cloud Computing (Beijing) Co. Ltd
    {134963, "阿里云"},              // Alibaba Cloud (Singapore) Private Limited
    {136907, "华为云"},              // HUAWEI INTERNATIONAL PTE. LTD. (Huawei Cloud abroad)
    {137718, "火山引擎"},            // Beijing Volcano Engine Technology Co. Ltd.
    {140292, "中国电信"},            // China Telecom
});
static_assert(std::is_sorted(kNetworks.begin(), kNetworks.end(),
                             [](const NetworkRow& a, const NetworkRow& b) { return a.asn < b.asn; }));

// The carriers' names, numbered from 1 (CarrierOf's values).
constexpr std::array<std::string_view, 6> kCarriers = {"", "中国电信", "中国联通", "中国移动", "中国铁通", "中国教育网"};
enum Carrier : std::uint8_t { kNone, kTelecom, kUnicom, kMobile, kTietong, kEducation };

// A holder's name, or a part of it after a comma ("IDC, China
// Telecommunications Corporation"), that begins with `phrase` names the
// carrier. Only at the beginning: "South China Telecommunications" and
// "LinkChina Telecom" are other companies, as "UNICOM Systems" is.
struct CarrierRule {
    std::string_view phrase;
    bool whole_word;  // no letter may follow ("ChinaNetCenter" is a CDN, not CHINANET)
    Carrier carrier;
};
constexpr std::array kCarrierRules = std::to_array<CarrierRule>({
    {"china telecom", false, kTelecom},  // also "China Telecommunications Corporation"
    {"chinanet", true, kTelecom},
    {"china unicom", true, kUnicom},
    {"china netcom", true, kUnicom},     // merged into China Unicom
    {"cncgroup", true, kUnicom},         // China Netcom's group
    {"china mobile", true, kMobile},
    {"china tietong", true, kTietong},
    {"china education and research network", true, kEducation},
});
// China Telecom's provincial networks: "ASN for TIANJIN Provincial Net of CT".
constexpr std::string_view kTelecomProvincialSuffix = "provincial net of ct";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::uint8_t CarrierOf(std::string_view organisation) {
    if (organisation.size() >= kTelecomProvincialSuffix.size() &&
        StartsWithNoCase(organisation.substr(organisation.size() - kTelecomProvincialSuffix.size()),
                         kTelecomProvincialSuffix)) {
        return kTelecom;
    }
    while (!organisation.empty()) {
        const auto begins = organisation.find_first_not_of(" \"\t");
        if (begins == std::string_view::npos) break;
        const std::string_view part = organisation.substr(begins);
        for (const CarrierRule& rule : kCarrierRules) {
            if (!StartsWithNoCase(part, rule.phrase)) continue;
            if (rule.whole_word && part.size() > rule.phrase.size() && IsLetter(part[rule.phrase.size()])) continue;
            return rule.carrier;
        }
        const auto comma = organisation.find(',');
        if (comma == std::string_view::npos) break;
        organisation.remove_prefix(comma + 1);
    }
    return kNone;
}

std::string_view CarrierName(std::uint8_t carrier) { return carrier < kCarriers.size() ? kCarriers[carrier] : ""; }

std::string_view NetworkName(const AsnInfo& info) {
    if (const std::string_view chinese = ChineseNetworkName(info.number); !chinese.empty()) return chinese;
    if (info.carrier != kNone) return CarrierName(info.carrier);
    return info.organisation;
}

std::string_view ChineseNetworkName(std::uint32_t asn) {
    const auto found = std::lower_bound(kNetworks.begin(), kNetworks.end(), asn,
                                        [](const NetworkRow& row, std::uint32_t value) { return row.asn < value; });
    return found != kNetworks.end() && found->asn == asn ? found->chinese : std::string_view();
}

}  // namespace corvane::server
