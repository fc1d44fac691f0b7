#include "keys/checked_key.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>

#include "keys/key_format.h"
#include "keys/key_service.h"

namespace corvane::keys {
namespace {

// Direct-mapped by the key's std::hash: a few KiB per thread, and a client
// sending random keys only displaces entries, it cannot grow anything.
constexpr std::size_t kSlots = 256;

struct Slot {
    std::array<char, kKeyLength> key;
    KeyHash hash;
    bool used = false;
};

}  // namespace

std::optional<KeyHash> CheckKey(std::string_view key) {
    if (key.size() != kKeyLength) return std::nullopt;
    thread_local std::array<Slot, kSlots> slots{};
    Slot& slot = slots[std::hash<std::string_view>{}(key) % kSlots];
    if (slot.used && std::memcmp(slot.key.data(), key.data(), kKeyLength) == 0) return slot.hash;
    // Only well-formed keys are remembered: a stream of bad ones never evicts a good one.
    if (!IsWellFormedKey(key)) return std::nullopt;
    std::memcpy(slot.key.data(), key.data(), kKeyLength);
    slot.hash = HashKey(key);
    slot.used = true;
    return slot.hash;
}

}  // namespace corvane::keys
