/*
 * Makes and checks access keys. GenerateKey fills a body with base62 characters chosen from
 * getrandom bytes by rejection sampling. KeyFromBody adds the prefix, and WithChecksum appends the
 * CRC-32 of the prefix plus body, written as six base62 digits. IsWellFormedKey redoes that CRC
 * over the first 26 characters and compares it with the decoded last six.
 */
#include "keys/key_format.h"

#include <sys/random.h>

#include <boost/crc.hpp>

#include <array>
#include <cerrno>
#include <cstdint>

#include "keys/key_service.h"

namespace corvane::keys {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(kAlphabet.size() == 62);

// Random bytes at or above this are rejected so that byte % 62 stays uniform.
constexpr unsigned kUniformByteLimit = 256 - 256 % kAlphabet.size();

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

// CRC-32 (IEEE): it catches every single changed character and every swap of
// two neighbours, the usual typing mistakes.
std::uint32_t Crc32(std::string_view text) {
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    return crc.checksum();
}

std::string EncodeChecksum(std::uint32_t value) {
    // The digits are filled from the right, so the most significant one comes first and short
    // values are padded with '0'. Because 62^6 is greater than 2^32, no part of the CRC is lost.
    std::string digits(kKeyChecksumLength, '0');
    for (std::size_t i = kKeyChecksumLength; i-- > 0;) {
        digits[i] = kAlphabet[value % kAlphabet.size()];
        value /= kAlphabet.size();
    }
    return digits;
}

}  // namespace

std::string WithChecksum(std::string_view text) {
    return std::string(text) + EncodeChecksum(Crc32(text));
}

std::string KeyFromBody(std::string_view body) {
    return WithChecksum(std::string(kKeyPrefix) + std::string(body));
}

bool FillRandom(unsigned char* buffer, std::size_t size) {
    while (size > 0) {
        ssize_t got = getrandom(buffer, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> GenerateKey() {
    std::string body;
    body.reserve(kKeyBodyLength);
    unsigned char random[32];
    while (body.size() < kKeyBodyLength) {
        if (!FillRandom(random, sizeof random)) return std::nullopt;
        for (unsigned char byte : random) {
            // kUniformByteLimit is 248, or 4 times 62. Bytes 0 to 247 map to each character
            // exactly four times, so higher bytes are skipped and the loop draws again if it needs
            // to.
            if (byte >= kUniformByteLimit) continue;
            body += kAlphabet[byte % kAlphabet.size()];
            if (body.size() == kKeyBodyLength) break;
        }
    }
    return KeyFromBody(body);
}

bool IsWellFormedKey(std::string_view key) {
    if (key.size() != kKeyLength || !key.starts_with(kKeyPrefix)) return false;
    const std::string_view signed_part = key.substr(0, kKeyLength - kKeyChecksumLength);
    std::uint64_t checksum = 0;
    for (std::size_t i = kKeyPrefix.size(); i < kKeyLength; ++i) {
        const int digit = DigitValue(key[i]);
        if (digit < 0) return false;
        // Every character after the prefix must be base62. The six after position 26 are decoded,
        // most significant first, back into the CRC value.
        if (i >= signed_part.size()) checksum = checksum * kAlphabet.size() + static_cast<unsigned>(digit);
    }
    return checksum == Crc32(signed_part);
}

}  // namespace corvane::keys
