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
// Expired entries a call drops besides making room for its own: more than
// one, so the guard empties as the flood ends, and few, so no call holds the
// lock long however many expired at once.
constexpr int kExpiredDroppedPerCall = 8;

bool Refilled(const auto& bucket, LookupGuard::Clock::time_point now) {
    const double idle = std::chrono::duration<double>(now - bucket.refilled_at).count();
    return bucket.tokens + idle * kLookupsPerSecond >= kLookupBurst;
}

}  // namespace

bool LookupGuard::KnownMissing(const KeyHash& hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = missing_.find(hash);
    return found != missing_.end() && found->second > now;
}

void LookupGuard::DropFirstMissing() {
    const auto& [hash, until] = missing_order_.front();
    if (const auto found = missing_.find(hash); found != missing_.end() && found->second == until) missing_.erase(found);
    missing_order_.pop_front();
}

void LookupGuard::AddMissing(const KeyHash& hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kExpiredDroppedPerCall && !missing_order_.empty() && missing_order_.front().second <= now; ++i) {
        DropFirstMissing();
    }
    while (missing_.size() >= kMaxMissingKeys) DropFirstMissing();
    const Clock::time_point until = now + kMissingFor;
    missing_[hash] = until;
    missing_order_.emplace_back(hash, until);
}

bool LookupGuard::AllowLookup(std::string_view client_address, Clock::time_point now,
                              std::uint32_t* retry_after_seconds) {
    std::string client = IssuanceClient(client_address);
    std::lock_guard lock(mutex_);
    // Clients idle long enough to have their whole allowance back need no
    // entry; past the cap, the one idle longest goes whatever its allowance.
    for (int i = 0; i < kExpiredDroppedPerCall && !by_last_use_.empty(); ++i) {
        const auto first = clients_.find(*by_last_use_.front());
        if (!Refilled(first->second, now)) break;
        by_last_use_.pop_front();
        clients_.erase(first);
    }
    auto [found, added] = clients_.try_emplace(std::move(client), Bucket{kLookupBurst, now, {}});
    if (added) {
        if (clients_.size() > kMaxLookupClients) {
            clients_.erase(*by_last_use_.front());
            by_last_use_.pop_front();
        }
        found->second.in_order = by_last_use_.insert(by_last_use_.end(), &found->first);
    } else {
        by_last_use_.splice(by_last_use_.end(), by_last_use_, found->second.in_order);
    }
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
