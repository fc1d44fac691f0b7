// City and network names: the matching rules on a small table, and the
// carriers' and clouds' names.
#include <gtest/gtest.h>

#include <fstream>

#include "geo/city_database.h"
#include "geo/city_names.h"
#include "geo/asn_table.h"
#include "geo/network_names.h"

namespace corvane::server {
namespace {

// Rows as scripts/build-city-names.mjs writes them: mainland rows per region
// (parent: the Chinese name of the division a row lies in), gazetteer rows
// for the whole country with coordinates.
constexpr const char* kTable =
    "CN\tanhui\t\thefei\t合肥市\t\t\n"
    "CN\tanhui\t合肥市\tshushanqu\t蜀山区\t\t\n"
    "CN\tbeijing\t\thaidian\t海淀区\t\t\n"
    "CN\tbeijing\t\thaidianqu\t海淀区\t\t\n"
    "CN\tbeijing\t海淀区\thaidian\t海淀街道\t\t\n"
    "CN\tbeijing\t\txichengdistrict\t西城区\t\t\n"
    "CN\tbeijing\t西城区\tjinrongjie\t金融街街道\t\t\n"
    "CN\tguangdong\t\tchangan\t长安镇\t\t\n"
    "CN\t\t\tharbin\t哈尔滨\t45.75\t126.65\n"
    "FR\t\t\tparis\t巴黎\t48.85341\t2.3488\n"
    "TW\t\t\tneihu\t内湖\t25.0815\t121.58809\n";

CityRecord Record(const char* country, const char* region, const char* city, double latitude = 0,
                  double longitude = 0) {
    return {country, region, city, latitude, longitude};
}

TEST(CityNamesTest, MatchesExactlyWithinRegionAndKeepsWhatItCannotName) {
    const std::string path = ::testing::TempDir() + "/city-names.tsv";
    std::ofstream(path) << kTable;
    std::string error;
    const auto names = CityNames::Load(path, &error);
    ASSERT_TRUE(names) << error;

    const std::pair<CityRecord, const char*> cases[] = {
        {Record("CN", "Anhui", "Hefei"), "合肥市"},
        {Record("CN", "Anhui", "HEFEI"), "合肥市"},
        {Record("CN", "Anhui", "Hefei (Shushan Qu)"), "合肥市 蜀山区"},
        {Record("CN", "Anhui", "Hefei (Xilu)"), "合肥市 (Xilu)"},            // the part without a name stays
        {Record("CN", "Beijing", "Haidian (Haidian Qu)"), "海淀区"},          // one place, not 海淀街道 inside it
        {Record("CN", "Beijing", "Jinrongjie (Xicheng District)"), "西城区 金融街街道"},
        {Record("CN", "Beijing", "Beizang (Xicheng District)"), "西城区 (Beizang)"},
        {Record("CN", "Guangdong", "Chang’an"), "长安镇"},                  // typographic apostrophe
        {Record("CN", "Zhejiang", "Hefei"), "Hefei"},                         // another region's name
        {Record("CN", "", "Hefei"), "Hefei"},                                 // no region: no match
        {Record("CN", "Anhui", "Shushan Qu"), "Shushan Qu"},                  // only inside its city
        {Record("CN", "Anhui", "Hefei ("), "合肥市"},                       // punctuation is no part of a name
        {Record("CN", "Heilongjiang", "Harbin", 45.8, 126.5), "哈尔滨"},
        {Record("FR", "Ile-de-France", "Paris", 48.87, 2.32), "巴黎"},
        {Record("US", "Texas", "Paris", 33.66, -95.56), "Paris"},             // another country
        {Record("FR", "Normandy", "Paris", 49.4, 1.1), "Paris"},              // 100 km away: a namesake
        {Record("FR", "Ile-de-France", "Paris"), "Paris"},                    // no coordinates to confirm
        {{"FR", "Ile-de-France", "Paris", std::nullopt, std::nullopt}, "Paris"},
        {Record("TW", "Taiwan", "Neihu District", 25.08, 121.59), "内湖"},    // the gazetteer leaves out "District"
        {Record("TW", "Taiwan", "District", 25.08, 121.59), "District"},
    };
    for (const auto& [record, shown] : cases) {
        EXPECT_EQ(names->Name(record).Joined(), shown) << record.region << " / " << record.city;
    }
}

TEST(CityNamesTest, RefusesMissingFilesAndBadRows) {
    std::string error;
    EXPECT_FALSE(CityNames::Load("/nonexistent/city-names.tsv", &error));
    EXPECT_NE(error.find("/nonexistent"), std::string::npos);

    const std::string path = ::testing::TempDir() + "/bad-city-names.tsv";
    for (const char* bad : {"CN\tanhui\t\thefei\n", "FR\t\t\tparis\t巴黎\tnorth\t2.3\n", "\t\t\tx\ty\t\t\n"}) {
        std::ofstream(path) << kTable << bad;
        error.clear();
        EXPECT_FALSE(CityNames::Load(path, &error)) << bad;
        EXPECT_NE(error.find(":12:"), std::string::npos) << error;  // the line is named
    }
}

TEST(NetworkNamesTest, ChineseForCarriersAndCloudsTheDataOtherwise) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {4134, "中国电信"}, {4809, "中国电信 CN2"}, {4837, "中国联通"}, {9808, "中国移动"},
        {4538, "中国教育网"}, {23910, "中国教育网 CERNET2"}, {7641, "中国广电"},
        {37963, "阿里云"}, {45102, "阿里云"}, {45090, "腾讯云"}, {55990, "华为云"}, {38365, "百度"},
        {15169, "Google LLC"}, {140293, "Google LLC"},
    };
    for (const auto& [asn, shown] : cases) {
        EXPECT_EQ(NetworkName({asn, "Google LLC"}), shown) << asn;
    }
}

// The carriers' networks the ASN table does not list, named by their
// holder's name as the data spells it; other companies whose names look
// alike keep theirs.
TEST(NetworkNamesTest, TheCarriersOtherNetworksByTheirHoldersName) {
    const std::pair<const char*, const char*> cases[] = {
        {"China Telecom", "中国电信"},
        {"CHINANET Guangdong province Guangzhou MAN network", "中国电信"},
        {"IDC, China Telecommunications Corporation", "中国电信"},
        {"Shijiazhuang IDC network, CHINANET Hebei province", "中国电信"},
        {"Chinanet", "中国电信"},
        {"ASN for TIANJIN Provincial Net of CT", "中国电信"},
        {"CHINA TELECOM(MACAU) COMPANY LIMITED", "中国电信"},
        {"China Unicom IP network", "中国联通"},
        {"CNCGROUP IP network of ShangHai IDC", "中国联通"},
        {"China Mobile Communications Corporation", "中国移动"},
        {"CHINA TIETONG SHANGHAI", "中国铁通"},
        {"China Education and Research Network (CERNET)", "中国教育网"},
        {"South China Telecommunications (H.K.) Limited", ""},
        {"LinkChina Telecom Global Limited.", ""},
        {"ChinaNetCenter Ltd", ""},
        {"UNICOM Systems Inc.", ""},
        {"Korea Telecom", ""},
        {"China Networks Inter-Exchange", ""},
        {"", ""},
        {" , ", ""},
    };
    for (const auto& [organisation, carrier] : cases) {
        EXPECT_EQ(CarrierName(CarrierOf(organisation)), carrier) << organisation;
    }
    // The curated table comes first; the data's name when neither knows it.
    EXPECT_EQ(NetworkName({23764, "China Telecom Global Limited", CarrierOf("China Telecom Global Limited")}),
              "中国电信国际");
    EXPECT_EQ(NetworkName({64512, "CHINANET Hubei province network", CarrierOf("CHINANET Hubei province network")}),
              "中国电信");
    EXPECT_EQ(NetworkName({64513, "Korea Telecom", CarrierOf("Korea Telecom")}), "Korea Telecom");
}

}  // namespace
}  // namespace corvane::server
