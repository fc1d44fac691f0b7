// What keeps unknown keys from driving the store: a key the store did not
// know is remembered for a while, and each client may have only so many keys
// looked up (a token bucket per client, grouped as for issuance).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keys/key_hash.h"

namespace corvane::keys {

// Entries held at most, each kind: beyond it the expired (or refilled) ones
// go, and the older half when that frees too little.
inline constexpr std::size_t kMaxMissingKeys = 100'000;
inline constexpr std::size_t kMaxLookupClients = 100'000;

class LookupGuard {
public:
    using Clock = std::chrono::steady_clock;

    // True when the store said recently that it has no such key.
    bool KnownMissing(const KeyHash& hash, Clock::time_point now);
    void AddMissing(const KeyHash& hash, Clock::time_point now);

    // Takes one look-up from the client's allowance; false, with the seconds
    // until the next one, when it has none left.
    bool AllowLookup(std::string_view client_address, Clock::time_point now, std::uint32_t* retry_after_seconds);

    // Unknown keys and clients held now.
    std::size_t MissingKeys();
    std::size_t Clients();

private:
    struct Bucket {
        double tokens;
        Clock::time_point refilled_at;
    };

    std::mutex mutex_;
    std::unordered_map<KeyHash, Clock::time_point, KeyHashHasher> missing_;  // until when
    std::unordered_map<std::string, Bucket> clients_;
};

}  // namespace corvane::keys
