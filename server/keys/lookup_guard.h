// What keeps unknown keys from driving the store: a key the store did not
// know is remembered for a while, and each client may have only so many keys
// looked up (a token bucket per client, grouped as for issuance).
//
// Every call costs the same however full the guard is: the entries are
// also kept in the order they will go (unknown keys by when they were
// added, clients by when they last asked), so making room takes the first
// of that order, never a scan of the whole map under the lock the event
// loops take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "keys/key_hash.h"

namespace corvane::keys {

// Entries held at most, each kind: beyond it the oldest go (the unknown key
// remembered longest, the client idle longest).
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
        std::list<const std::string*>::iterator in_order;  // its place in by_last_use_
    };

    void DropFirstMissing();

    std::mutex mutex_;
    std::unordered_map<KeyHash, Clock::time_point, KeyHashHasher> missing_;  // until when
    // Each time a key was added and until when: an entry whose key has been
    // added again since (a later time in missing_) is passed over.
    std::deque<std::pair<KeyHash, Clock::time_point>> missing_order_;
    std::unordered_map<std::string, Bucket> clients_;
    std::list<const std::string*> by_last_use_;  // clients_' keys, the idle longest first
};

}  // namespace corvane::keys
