// Chinese names from iso-codes, GBK conversion, and the ASN table's CSV reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "geo/asn_table.h"
#include "geo/network_names.h"
#include "http/gbk.h"
#include "geo/region_names.h"
#include "server_process.h"

namespace corvane::server {
namespace {

TEST(RegionNamesTest, ChineseWhereTranslatedEnglishOtherwise) {
    std::string error;
    const auto names = RegionNames::Load({}, &error);
    ASSERT_TRUE(names) << error;
    EXPECT_EQ(names->Country("US"), "美国");
    EXPECT_EQ(names->Country("CN"), "中国");
    EXPECT_EQ(names->Country("ZZ"), "ZZ");  // unknown to iso-codes: the code itself

    const std::tuple<const char*, const char*, const char*> subdivisions[] = {
        {"CN", "Guangdong", "广东省"},     // the data leaves out "Sheng"
        {"CN", "Beijing", "北京市"},
        {"CN", "Xinjiang", "新疆维吾尔自治区"},
        {"US", "California", "加利福尼亚州"},
        {"CA", "Quebec", "魁北克省"},
        {"CN", "Inner Mongolia", "内蒙古自治区"},   // iso-codes has "Nei Mongol Zizhiqu"
        {"CN", "Tibet", "西藏自治区"},
        {"BR", "Sao Paulo", "Sao Paulo"},            // no translation to show
        {"GB", "England", "England"},                // matched, not translated
        {"US", "New", "New"},                        // several would match: none is guessed
        {"XX", "Somewhere", "Somewhere"},
    };
    for (const auto& [country, english, shown] : subdivisions) {
        EXPECT_EQ(names->Subdivision(country, english), shown) << english;
    }

    EXPECT_FALSE(RegionNames::Load({"/nonexistent", "/nonexistent"}, &error));
    EXPECT_NE(error.find("/nonexistent"), std::string::npos);
}

TEST(GbkTest, ConvertsAndReplacesWhatGbkCannotHold) {
    const std::string long_text(10000, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"中国 (CN)", "\xd6\xd0\xb9\xfa (CN)"},
        {"ab\xff" "c", "ab?c"},                                    // not UTF-8
        {"x\xe4\xb8", "x?"},                                      // cut short
        {"\xed\xa0\x80.", "?."},                                  // a surrogate is no character
        {"\xc0\xafz", "??z"},                                      // an overlong form
        {"\xf0\x9f\x98\x80!", "?!"},                              // an emoji has no GBK form
        {"São Paulo, Łódź", "Sao Paulo, L\xa8\xae" "dz"},           // base letters where GBK has none
        {"Zürich", "Z\xa8\xb9rich"},                                // GBK has "ü"
        {"", ""},
        {long_text, long_text},
    };
    // Appending converts alike and leaves what is already there: the text
    // reply is built that way, a piece at a time.
    const std::string before = "\xb9\xfa<br>";
    for (const auto& [utf8, gbk] : cases) {
        EXPECT_EQ(Utf8ToGbk(utf8), gbk) << utf8;
        std::string appended = before;
        AppendGbk(&appended, utf8);
        EXPECT_EQ(appended, before + gbk) << utf8;
    }
}

TEST(AsnTableTest, ReadsQuotedNamesAndFindsRangesAtTheirEdges) {
    const std::string dir = testing::TemporaryDirectory();
    std::ofstream(dir + "/v4.csv") << "16777216,16777471,13335,\"Cloudflare, Inc.\"\n"
                                      "134744064,134744319,15169,Google LLC\r\n"
                                      "16777472,16777727,64512,\"IDC, China Telecommunications Corporation\"\n"
                                      "broken line\n"
                                      "100,50,1,backwards\n";
    std::ofstream(dir + "/v6.csv") << "2001:4860::,2001:4860:ffff:ffff:ffff:ffff:ffff:ffff,15169,\"Say \"\"hi\"\"\"\n";
    std::string error;
    const auto table = AsnTable::Load(dir + "/v4.csv", dir + "/v6.csv", &error);
    ASSERT_TRUE(table) << error;
    EXPECT_EQ(table->size(), 4u);

    const auto Find = [&](const char* text) { return table->Find(*ParseIpAddress(text)); };
    EXPECT_EQ(Find("1.0.0.0")->organisation, "Cloudflare, Inc.");
    EXPECT_EQ(Find("1.0.0.255")->number, 13335u);
    EXPECT_FALSE(Find("1.0.2.0"));
    EXPECT_FALSE(Find("0.255.255.255"));
    EXPECT_EQ(Find("8.8.8.8")->organisation, "Google LLC");
    EXPECT_EQ(Find("8.8.8.8")->carrier, 0);
    EXPECT_EQ(CarrierName(Find("1.0.1.0")->carrier), "中国电信");  // the carrier its holder's name gives
    EXPECT_EQ(Find("2001:4860:4860::8888")->organisation, "Say \"hi\"");
    EXPECT_FALSE(Find("2001:4861::"));
    EXPECT_EQ(table->RepairNote(), "");

    EXPECT_FALSE(AsnTable::Load(dir + "/missing.csv", dir + "/v6.csv", &error));
}

// Overlapping ranges are cut so that every address keeps one answer: of two
// ranges holding it, the one starting later (inside a wider range, the inner
// one). The first rows are a real pair from the IPv4 file: a range ending a
// little past the start of the next.
TEST(AsnTableTest, RepairsOverlappingRangesSoEachAddressHasTheNarrowestAnswer) {
    const std::string dir = testing::TemporaryDirectory();
    std::ofstream(dir + "/overlap-v4.csv") << "3596550144,3607166975,721,DoD wide\n"      // 214.95.0.0 - 215.0.255.255
                                      "3607101440,3607167999,722,DoD next\n"      // 215.0.0.0 - 215.1.3.255
                                      "167772160,184549375,1,Ten wide\n"          // 10.0.0.0/8
                                      "167837696,167903231,2,Ten inner\n"         // 10.1.0.0/16
                                      "167837952,167838207,3,Ten innermost\n"     // 10.1.1.0/24
                                      "184549120,184549375,4,Ten end\n"           // 10.255.255.0/24, at the wide one's end
                                      "4294967040,4294967295,5,Last\n"            // 255.255.255.0/24
                                      "4294967295,4294967295,6,Very last\n";
    std::ofstream(dir + "/overlap-v6.csv") << "2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,7,Six wide\n"
                                      "2001:db8:1::,2001:db8:1:ffff:ffff:ffff:ffff:ffff,8,Six inner\n";
    std::string error;
    const auto table = AsnTable::Load(dir + "/overlap-v4.csv", dir + "/overlap-v6.csv", &error);
    ASSERT_TRUE(table) << error;

    const struct {
        const char* address;
        std::uint32_t asn;
    } cases[] = {
        {"214.95.0.0", 721}, {"214.255.255.255", 721}, {"215.0.0.0", 722}, {"215.0.255.255", 722},
        {"215.1.3.255", 722}, {"10.0.0.1", 1},      {"10.1.0.255", 2},  {"10.1.1.0", 3},
        {"10.1.1.255", 3},   {"10.1.2.0", 2},       {"10.2.0.0", 1},    {"10.255.254.255", 1},
        {"10.255.255.0", 4}, {"255.255.255.254", 5}, {"255.255.255.255", 6},
        {"2001:db8::1", 7},  {"2001:db8:1::1", 8},  {"2001:db8:2::", 7},
    };
    for (const auto& c : cases) {
        const auto found = table->Find(*ParseIpAddress(c.address));
        ASSERT_TRUE(found) << c.address;
        EXPECT_EQ(found->number, c.asn) << c.address;
    }
    EXPECT_FALSE(table->Find(*ParseIpAddress("215.1.4.0")));
    EXPECT_EQ(table->RepairNote(),
              "5 IPv4 and 1 IPv6 ASN ranges overlapped an earlier one; an address in both goes to the "
              "later");
}

}  // namespace
}  // namespace corvane::server
