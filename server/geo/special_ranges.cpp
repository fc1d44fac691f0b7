/*
 * Tells whether an address lies in a reserved or non-public range and returns that range's Chinese
 * name and note. On the first lookup, the prefix strings in kRanges are parsed into entries
 * holding a family, a mask and a masked network as two 64-bit words. A lookup loads the address
 * the same way and returns the first entry, in table order, whose family matches and whose masked
 * bits equal its network.
 */
#include "geo/special_ranges.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace corvane::server {
namespace {

// An address's 128 bits (IPv4 in the first 32) as two words, most significant
// first: testing a prefix is then two masked compares, not a byte comparison.
struct Bits {
    std::uint64_t high = 0, low = 0;
};

Bits Load(const std::uint8_t* bytes) {
    Bits bits;
    // Big-endian: byte 0 lands in the top bits of high, matching Mask, which sets a prefix's bits
    // from the most significant down.
    for (int i = 0; i < 8; ++i) bits.high = bits.high << 8 | bytes[i];
    for (int i = 8; i < 16; ++i) bits.low = bits.low << 8 | bytes[i];
    return bits;
}

// The first `length` bits set.
Bits Mask(int length) {
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    // Shifting a 64-bit word by 64 is undefined, so full and empty words are special-cased. For
    // example, /10 gives high = top 10 bits and low = word(-54) = 0; /96 gives high all ones and
    // low its top 32 bits.
    const auto word = [](int bits) { return bits <= 0 ? 0 : bits >= 64 ? kAll : kAll << (64 - bits); };
    return {word(length), word(length - 64)};
}

struct Entry {
    SpecialRange range;
    int family;
    Bits network;  // masked
    Bits mask;
};

constexpr std::string_view kNoLocation = "不在公网上使用，没有地理位置";

// Most specific first: the first match is the answer.
constexpr SpecialRange kRanges[] = {
    {"255.255.255.255/32", "受限广播地址", "只在本地网段内广播，没有地理位置"},
    {"0.0.0.0/8", "本网络地址", "表示“本网络”或未指定地址，没有地理位置"},
    {"10.0.0.0/8", "私有网络地址", "局域网内部使用，没有地理位置"},
    {"100.64.0.0/10", "运营商级 NAT 共享地址", "运营商内部网络使用，没有地理位置"},
    {"127.0.0.0/8", "本机回环地址", "指向本机，没有地理位置"},
    {"169.254.0.0/16", "链路本地地址", "未获得地址时自动分配，只在本地链路有效，没有地理位置"},
    {"172.16.0.0/12", "私有网络地址", "局域网内部使用，没有地理位置"},
    {"192.0.0.0/24", "IETF 协议分配地址", kNoLocation},
    {"192.0.2.0/24", "文档示例地址", "只用于文档和示例，没有地理位置"},
    {"192.88.99.0/24", "保留地址（原 6to4 中继）", kNoLocation},
    {"192.168.0.0/16", "私有网络地址", "局域网内部使用，没有地理位置"},
    {"198.18.0.0/15", "网络测试地址", "用于网络设备性能测试，没有地理位置"},
    {"198.51.100.0/24", "文档示例地址", "只用于文档和示例，没有地理位置"},
    {"203.0.113.0/24", "文档示例地址", "只用于文档和示例，没有地理位置"},
    {"224.0.0.0/4", "组播地址", "一对多通信使用，没有地理位置"},
    {"240.0.0.0/4", "保留地址", "保留给将来使用，没有地理位置"},
    {"::/128", "未指定地址", "表示没有地址，没有地理位置"},
    {"::1/128", "本机回环地址", "指向本机，没有地理位置"},
    {"64:ff9b::/96", "IPv4/IPv6 转换地址", "用于 NAT64 转换，请直接查询其中的 IPv4 地址"},
    {"100::/64", "丢弃地址", "发往此处的数据被丢弃，没有地理位置"},
    {"2001:2::/48", "网络测试地址", "用于网络设备性能测试，没有地理位置"},
    {"2001:db8::/32", "文档示例地址", "只用于文档和示例，没有地理位置"},
    {"3fff::/20", "文档示例地址", "只用于文档和示例，没有地理位置"},
    {"fc00::/7", "唯一本地地址", "局域网内部使用（相当于私有网络地址），没有地理位置"},
    {"fe80::/10", "链路本地地址", "只在本地链路有效，没有地理位置"},
    {"fec0::/10", "站点本地地址（已废弃）", kNoLocation},
    {"ff00::/8", "组播地址", "一对多通信使用，没有地理位置"},
};

Entry MakeEntry(const SpecialRange& range) {
    Entry entry{range, AF_INET, {}, {}};
    const auto slash = range.prefix.find('/');
    const std::string network(range.prefix.substr(0, slash));
    entry.mask = Mask(std::stoi(std::string(range.prefix.substr(slash + 1))));
    // Zeroed, so an IPv4 network fills only the first 4 bytes, the layout Load assumes for an
    // address.
    std::uint8_t bytes[16] = {};
    if (inet_pton(AF_INET, network.c_str(), bytes) != 1) {
        entry.family = AF_INET6;
        inet_pton(AF_INET6, network.c_str(), bytes);
    }
    const Bits bits = Load(bytes);
    // Stored masked, so that a lookup compares address & mask against it directly.
    entry.network = {bits.high & entry.mask.high, bits.low & entry.mask.low};
    return entry;
}

const auto& Entries() {
    static const auto entries = [] {
        std::array<Entry, std::size(kRanges)> built{};
        for (std::size_t i = 0; i < built.size(); ++i) built[i] = MakeEntry(kRanges[i]);
        return built;
    }();
    return entries;
}

bool InPrefix(const Bits& address, const Entry& entry) {
    return (address.high & entry.mask.high) == entry.network.high &&
           (address.low & entry.mask.low) == entry.network.low;
}

}  // namespace

const SpecialRange* FindSpecialRange(const IpAddress& address) {
    const Bits bits = Load(address.bytes.data());
    for (const Entry& entry : Entries()) {
        if (entry.family == address.family && InPrefix(bits, entry)) return &entry.range;
    }
    return nullptr;
}

}  // namespace corvane::server
