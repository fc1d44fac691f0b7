#include "keys/lookup_guard.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "keys/issuance_client.h"

namespace corvane::keys {
namespace {

constexpr std::chrono::seconds kMissingFor{30};
// A client rarely brings keys this instance has not seen: a few at once, then one a second.
constexpr double kLookupBurst = 10;
constexpr double kLookupsPerSecond = 1;

// Drops the entries `stale` picks; when that leaves the map full, also the
// older half by `age`. A flood of fresh entries (one per address of a large
// network) thus pushes out the oldest, rather than emptying the map and
// giving every client, spent ones included, its allowance back at once.
template <typename Map, typename Stale, typename Age>
void Prune(Map& map, std::size_t limit, Stale stale, Age age) {
    if (map.size() < limit) return;
    std::erase_if(map, stale);
    if (map.size() < limit) return;
    std::vector<LookupGuard::Clock::time_point> ages;
    ages.reserve(map.size());
    for (const auto& entry : map) ages.push_back(age(entry));
    const auto middle = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 2);
    std::nth_element(ages.begin(), middle, ages.end());
    const auto cut = *middle;
    const std::size_t keep = map.size() / 2;
    std::erase_if(map, [&](const auto& entry) { return age(entry) < cut; });
    // Entries as old as the cut go too, until half is left.
    for (auto it = map.begin(); it != map.end() && map.size() > keep;) {
        it = age(*it) == cut ? map.erase(it) : std::next(it);
    }
}

}  // namespace

bool LookupGuard::KnownMissing(const KeyHash& hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = missing_.find(hash);
    return found != missing_.end() && found->second > now;
}

void LookupGuard::AddMissing(const KeyHash& hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Prune(missing_, kMaxMissingKeys, [now](const auto& entry) { return entry.second <= now; },
          [](const auto& entry) { return entry.second; });
    missing_[hash] = now + kMissingFor;
}

bool LookupGuard::AllowLookup(std::string_view client_address, Clock::time_point now,
                              std::uint32_t* retry_after_seconds) {
    std::string client = IssuanceClient(client_address);
    std::lock_guard lock(mutex_);
    Prune(clients_, kMaxLookupClients, [now](const auto& entry) {
        const double idle = std::chrono::duration<double>(now - entry.second.refilled_at).count();
        return entry.second.tokens + idle * kLookupsPerSecond >= kLookupBurst;
    }, [](const auto& entry) { return entry.second.refilled_at; });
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
