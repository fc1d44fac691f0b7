// What an operator does with the keys (corvane-keys): list and inspect them,
// issue one by hand, revoke and restore, set a key's own quota, read usage
// and the audit. Each change writes an audit entry (time, operator, reason)
// in the same transaction, and the entry's number becomes the key's
// revision: running servers read the entries as their change log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/admin_sql.h"
#include "keys/key_hash.h"
#include "keys/key_store.h"

namespace corvane::keys {

struct KeyRecord {
    KeyHash hash{};
    std::int64_t issued_at_ms = 0;
    std::string client;   // empty for a key an operator issued
    std::string network;
    std::string note;
    KeyTerms terms;
    std::optional<std::int64_t> revoked_at_ms;
    std::int64_t used_today = 0;              // lookups settled on the day asked for
    std::optional<std::int64_t> last_used_day;
};

enum class StateFilter { kAll, kActive, kRevoked };
enum class KeyOrder { kIssued, kUsed, kLastUsed };  // newest, most used today, latest used first

struct DayUsage {
    std::int64_t day = 0;
    std::int64_t lookups = 0;
    std::int64_t keys = 0;  // keys with lookups that day
};

struct KeyUsageTotal {
    KeyHash hash{};
    std::string note;
    std::int64_t lookups = 0;
};

struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t at_ms = 0;
    std::string operator_name;
    std::string action;  // see kKeyActions
    KeyHash hash{};
    std::string detail;
    std::string reason;
};

// Who makes a change, when, and why.
struct ChangeBy {
    std::string operator_name;
    std::string reason;
    std::int64_t at_ms = 0;
};

enum class ChangeResult { kChanged, kUnchanged, kNoKey, kFailed };

// The hash prefixes operators see: enough to tell keys apart, never the key.
inline constexpr std::size_t kShownPrefixDigits = 12;
// The shortest prefix accepted for a change: fewer digits name keys by chance.
inline constexpr std::size_t kMinPrefixDigits = 6;
// The largest quota a store holds (PostgreSQL's integer).
inline constexpr std::int64_t kMaxQuota = INT32_MAX;

std::string HashHex(const KeyHash& hash);

class KeyAdmin {
public:
    // See AdminSql::Open.
    static std::unique_ptr<KeyAdmin> Open(const std::string& location, std::string* error);
    explicit KeyAdmin(std::unique_ptr<AdminSql> sql) : sql_(std::move(sql)) {}

    // Keys in the filter, in the order asked, at most `limit`; *total: all in the filter.
    bool List(StateFilter filter, KeyOrder order, std::uint32_t limit, std::int64_t today,
              std::vector<KeyRecord>* keys, std::uint64_t* total, std::string* error);
    // Keys whose hash begins with the hexadecimal digits (any case), at most `limit`.
    bool FindByPrefix(std::string_view hex, std::uint32_t limit, std::int64_t today, std::vector<KeyRecord>* keys,
                      std::string* error);
    // A key's lookups per day from `first_day` on (days with lookups only).
    bool KeyUsage(const KeyHash& hash, std::int64_t first_day, std::vector<DayUsage>* days, std::string* error);
    // All keys' lookups per day from `first_day` on, and the keys with the most lookups since then.
    bool DailyTotals(std::int64_t first_day, std::vector<DayUsage>* days, std::string* error);
    bool TopKeys(std::int64_t first_day, std::uint32_t limit, std::vector<KeyUsageTotal>* keys, std::string* error);
    // The latest entries, newest first: all keys', or one key's.
    bool Audit(const std::optional<KeyHash>& hash, std::uint32_t limit, std::vector<AuditEntry>* entries,
               std::string* error);

    ChangeResult Revoke(const KeyHash& hash, const ChangeBy& by, std::string* error);
    ChangeResult Restore(const KeyHash& hash, const ChangeBy& by, std::string* error);
    // std::nullopt: back to the service's daily quota.
    ChangeResult SetQuota(const KeyHash& hash, std::optional<std::uint32_t> quota, const ChangeBy& by,
                          std::string* error);
    // Stores a key issued by hand (no issuance limit counts it).
    bool Issue(const KeyHash& hash, std::optional<std::uint32_t> quota, std::string_view note, const ChangeBy& by,
               std::string* error);

private:
    bool ReadKeys(std::string_view condition, std::string_view order, const std::vector<SqlValue>& params,
                  std::vector<KeyRecord>* keys, std::string* error);
    // One change of one key's terms: `update` sets the columns from $1 (hash),
    // $2 (time), $3 (revision) and $4 (`quota`, when given); the key's row as it was
    // decides what changes (nothing: kUnchanged).
    ChangeResult Change(const KeyHash& hash, std::string_view action, const ChangeBy& by,
                        const std::function<bool(const KeyRecord& before, std::string* detail)>& decide,
                        std::string_view update, const std::optional<SqlValue>& quota, std::string* error);
    // Writes the audit entry; its number in *id.
    bool WriteAudit(const KeyHash& hash, std::string_view action, std::string_view detail, const ChangeBy& by,
                    std::int64_t* id, std::string* error);

    std::unique_ptr<AdminSql> sql_;
};

}  // namespace corvane::keys
