// What the unknown-key guard costs an event loop under a flood of new keys
// and new clients: the time one call holds the guard's lock, below its cap
// and at it (each new entry then replacing an old one). Run on demand:
//
//   build/release/server/keys/lookup_guard_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "keys/lookup_guard.h"

namespace {

using corvane::keys::KeyHash;
using corvane::keys::LookupGuard;
using Clock = LookupGuard::Clock;

KeyHash NthHash(std::uint64_t n) {
    KeyHash hash{};
    // Spread over the bytes the map hashes, as a real digest is.
    const std::uint64_t mixed = n * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 8; ++i) hash[i] = static_cast<std::uint8_t>(mixed >> (8 * i));
    for (int i = 8; i < 16; ++i) hash[i] = static_cast<std::uint8_t>(n >> (8 * (i - 8)));
    return hash;
}

std::string NthAddress(std::uint64_t n) {
    return std::to_string(10 + (n >> 24) % 200) + "." + std::to_string((n >> 16) & 255) + "." +
           std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

struct Figures {
    double mean_us, p99_us, max_us;
};

// Runs `call(i, now)` `count` times, the clock moving `step` between calls.
template <typename Call>
Figures Measure(std::uint64_t first, std::size_t count, Clock::time_point* now, Clock::duration step, Call call) {
    std::vector<double> micros;
    micros.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        *now += step;
        const auto started = std::chrono::steady_clock::now();
        call(first + i, *now);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    double sum = 0;
    for (const double m : micros) sum += m;
    std::sort(micros.begin(), micros.end());
    return {sum / double(count), micros[count * 99 / 100], micros.back()};
}

void Print(const std::string& what, const Figures& f) {
    std::printf("%-46s mean %8.2f us   p99 %8.2f us   max %9.2f us\n", what.c_str(), f.mean_us, f.p99_us, f.max_us);
}

// New entries, one per call, the clock moving `step` between them: the cost
// below the cap, then, once `cap` are held, under a steady flood at it.
template <typename Call>
void BelowAndAtTheCap(const std::string& what, std::size_t cap, Clock::duration step, Call call) {
    constexpr std::size_t kCalls = 20'000;
    auto now = Clock::now();
    Print(what + ", below the cap", Measure(0, kCalls, &now, step, call));
    Measure(kCalls, cap - kCalls, &now, step, call);
    Print(what + ", at the cap (steady flood)", Measure(cap, kCalls, &now, step, call));
}

}  // namespace

int main() {
    // New unknown keys: each is remembered for 30 s, so a flood of about
    // 3,400 a second holds the guard at its cap, the oldest expiring as new ones come.
    LookupGuard keys;
    BelowAndAtTheCap("unknown keys", corvane::keys::kMaxMissingKeys, std::chrono::microseconds(300),
                     [&keys](std::uint64_t i, Clock::time_point at) { keys.AddMissing(NthHash(i), at); });
    std::printf("%-46s %zu\n", "  unknown keys held after", keys.MissingKeys());
    // New clients, each bringing one unknown key: a client's allowance is
    // whole again 1 s after its last look-up, when it may be forgotten.
    LookupGuard clients;
    std::uint32_t retry = 0;
    BelowAndAtTheCap("new clients", corvane::keys::kMaxLookupClients, std::chrono::microseconds(10),
                     [&](std::uint64_t i, Clock::time_point at) { clients.AllowLookup(NthAddress(i), at, &retry); });
    std::printf("%-46s %zu\n", "  clients held after", clients.Clients());
    return 0;
}
