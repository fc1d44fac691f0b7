// Helpers for the key store tests: a private folder, a settable clock and a
// look at the database file from outside the store.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_service.h"

namespace corvane::keys::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-keys-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The service's two clocks, moving only when told; copies share the time.
// Called, it is the wall clock; Steady() is the steady one. Time passing moves
// both; someone setting the clock moves only the wall clock.
class FakeClock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start)
        : wall_ms_(std::make_shared<std::atomic<std::int64_t>>(
              std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count())) {}
    std::chrono::system_clock::time_point operator()() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms_->load()));
    }
    std::function<std::chrono::steady_clock::time_point()> Steady() const {
        return [ms = steady_ms_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    // Time passes.
    void Advance(std::chrono::milliseconds step) {
        wall_ms_->fetch_add(step.count());
        steady_ms_->fetch_add(step.count());
    }
    // The wall clock is set, either way.
    void StepWall(std::chrono::milliseconds step) { wall_ms_->fetch_add(step.count()); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> wall_ms_;
    // Well past zero, which the service reads as "never".
    std::shared_ptr<std::atomic<std::int64_t>> steady_ms_ = std::make_shared<std::atomic<std::int64_t>>(3'600'000);
};

// 2026-03-14 in UTC, plus the given time of day.
inline std::chrono::system_clock::time_point UtcTime(std::chrono::seconds time_of_day) {
    using namespace std::chrono;
    return sys_days{year{2026} / March / 14} + time_of_day;
}

inline std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs SQL on the database (created when missing) by a connection of its own; false on any error.
bool ExecuteSql(const std::string& database_path, const char* sql);

// The PostgreSQL that scripts/with-postgres started (it sets PGHOST and the
// rest, which the empty URI reads); empty when there is none.
std::string PostgresUri();

// Runs SQL on that PostgreSQL; the first column of the first row, or
// std::nullopt on any error.
std::optional<std::string> QueryPostgres(const std::string& sql);

// A session of its own on that PostgreSQL, kept open between queries (to
// hold a lock, say); closed, and with it what it holds, at destruction.
class PostgresSession {
public:
    explicit PostgresSession(const std::string& uri = "");
    ~PostgresSession();
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;
    // As QueryPostgres, on this session.
    std::optional<std::string> Query(const std::string& sql);

private:
    void* connection_;  // PGconn
};

// Options for a service at `location` (an SQLite path or a PostgreSQL URI)
// with bursts and rates out of the way and usage written often: only the
// quota limits.
KeyServiceOptions QuotaOnlyOptions(std::string location, std::uint32_t quota);

// KeyService::Open, the test failed with the reason (and nullptr) when it cannot.
std::unique_ptr<KeyService> OpenKeyService(const KeyServiceOptions& options);

// The key's hash in hex, as SQL's decode(…, 'hex') reads it.
std::string HashHex(std::string_view key);

// A key's stored count for a UTC day (days since 1970), read by a connection
// of its own; -1 when none.
std::int64_t StoredUsage(const std::string& database_path, std::string_view key, std::int64_t day);

// The days (since 1970) a store holds usage rows of the key for, in order:
// an SQLite file, or the PostgreSQL above for a URI.
std::vector<std::int64_t> UsageDays(const std::string& location, std::string_view key);

}  // namespace corvane::keys::testing
