#include "keys/lookup_guard.h"

#include <algorithm>
#include <cmath>

#include "keys/issuance_client.h"

namespace corvane::keys {
namespace {

constexpr std::chrono::seconds kMissingFor{30};
// A client rarely brings keys this instance has not seen: a few at once, then one a second.
constexpr double kLookupBurst = 10;
constexpr double kLookupsPerSecond = 1;

// Drops the entries `stale` picks; all of them when that leaves the map full.
template <typename Map, typename Stale>
void Prune(Map& map, std::size_t limit, Stale stale) {
    if (map.size() < limit) return;
    std::erase_if(map, stale);
    if (map.size() >= limit) map.clear();
}

}  // namespace

bool LookupGuard::KnownMissing(const KeyHash& hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = missing_.find(hash);
    return found != missing_.end() && found->second > now;
}

void LookupGuard::AddMissing(const KeyHash& hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Prune(missing_, kMaxMissingKeys, [now](const auto& entry) { return entry.second <= now; });
    missing_[hash] = now + kMissingFor;
}

bool LookupGuard::AllowLookup(std::string_view client_address, Clock::time_point now,
                              std::uint32_t* retry_after_seconds) {
    std::string client = IssuanceClient(client_address);
    std::lock_guard lock(mutex_);
    Prune(clients_, kMaxLookupClients, [now](const auto& entry) {
        const double idle = std::chrono::duration<double>(now - entry.second.refilled_at).count();
        return entry.second.tokens + idle * kLookupsPerSecond >= kLookupBurst;
    });
    const auto found = clients_.try_emplace(std::move(client), Bucket{kLookupBurst, now}).first;
    Bucket& bucket = found->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled_at).count();
    bucket.tokens = std::min(kLookupBurst, bucket.tokens + elapsed * kLookupsPerSecond);
    bucket.refilled_at = now;
    if (bucket.tokens < 1) {
        *retry_after_seconds =
            static_cast<std::uint32_t>(std::max(1.0, std::ceil((1 - bucket.tokens) / kLookupsPerSecond)));
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

std::size_t LookupGuard::MissingKeys() {
    std::lock_guard lock(mutex_);
    return missing_.size();
}

std::size_t LookupGuard::Clients() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace corvane::keys
