/*
 * Reads and changes key rows for operators through one AdminSql connection. Reads join kKeyColumns
 * to a condition and an order, and ReadKeys turns each row into a KeyRecord. Changes run inside
 * BeginChange. Change reads the key's current terms, locking the row where the store allows it,
 * and lets a decide function turn away a change that would do nothing. It then writes the audit
 * entry, and updates the row with that entry's id as its revision. Issue writes the audit entry
 * and the new row in the same transaction.
 */
#include "keys/key_admin.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane::keys {
namespace {

// A key's row with its use: $1 is the day "today" means, $2 the most rows.
constexpr std::string_view kKeyColumns =
    "SELECT k.hash, k.issued_at_ms, k.client, k.network, k.note, "
    "CASE WHEN k.revoked_at_ms IS NULL THEN 0 ELSE 1 END, k.quota, k.revision, k.revoked_at_ms, "
    "COALESCE((SELECT u.{count} FROM {usage} u WHERE u.hash = k.hash AND u.day = $1), 0) AS today, "
    "(SELECT max(u.day) FROM {usage} u WHERE u.hash = k.hash AND u.{count} > 0) AS last_day "
    "FROM {keys} k ";

// NULL or text with no leading digits reads as 0, because from_chars leaves value untouched on
// failure; "12x" reads as 12.
std::int64_t Number(const std::optional<std::string>& text) {
    std::int64_t value = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

// Keeps NULL apart from 0, for columns such as revoked_at_ms where being absent has a meaning.
std::optional<std::int64_t> Maybe(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Number(text);
}

// Accepts only a blob of exactly the hash's size; otherwise hash is left unchanged.
bool ToHash(const std::optional<std::string>& bytes, KeyHash* hash) {
    if (!bytes || bytes->size() != hash->size()) return false;
    std::memcpy(hash->data(), bytes->data(), hash->size());
    return true;
}

// A view with no copy; SqlValue::Blob copies the bytes, so the view need not outlive the call.
std::string_view Bytes(const KeyHash& hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

// A NULL quota shows as "default", as in an audit detail such as "default -> 500".
std::string QuotaText(std::optional<std::uint32_t> quota) {
    return quota ? std::to_string(*quota) : std::string("default");
}

SqlValue QuotaValue(std::optional<std::uint32_t> quota) {
    return quota ? SqlValue::Integer(*quota) : SqlValue::Null();
}

}  // namespace

// Two lowercase digits per byte, high nibble first; the byte 0xA7 gives "a7".
std::string HashHex(const KeyHash& hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : hash) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

// When AdminSql::Open fails it has already filled error.
std::unique_ptr<KeyAdmin> KeyAdmin::Open(const std::string& location, std::string* error) {
    std::unique_ptr<AdminSql> sql = AdminSql::Open(location, error);
    if (!sql) return nullptr;
    return std::make_unique<KeyAdmin>(std::move(sql));
}

bool KeyAdmin::ReadKeys(std::string_view condition, std::string_view order, const std::vector<SqlValue>& params,
                        std::vector<KeyRecord>* keys, std::string* error) {
    // condition and order are pasted in as SQL text, so only fixed strings are passed for them
    // here. Values go through params, where $1 must be today and $2 the row limit.
    std::string sql(kKeyColumns);
    sql.append("WHERE ").append(condition).append(" ORDER BY ").append(order).append(" LIMIT $2");
    std::vector<SqlRow> rows;
    if (!sql_->Query(sql, params, &rows, error)) return false;
    for (const SqlRow& row : rows) {
        KeyRecord key;
        // A row whose hash has the wrong size is skipped silently.
        if (!ToHash(row[0], &key.hash)) continue;  // no key of ours
        key.issued_at_ms = Number(row[1]);
        key.client = row[2].value_or("");
        key.network = row[3].value_or("");
        key.note = row[4].value_or("");
        key.terms.revoked = Number(row[5]) != 0;
        // Clamped before narrowing, so a stored -5 becomes 0 and a huge value becomes kMaxQuota
        // instead of wrapping around.
        if (row[6]) key.terms.quota = static_cast<std::uint32_t>(std::clamp<std::int64_t>(Number(row[6]), 0, kMaxQuota));
        key.terms.revision = Number(row[7]);
        key.revoked_at_ms = Maybe(row[8]);
        key.used_today = Number(row[9]);
        key.last_used_day = Maybe(row[10]);
        keys->push_back(std::move(key));
    }
    return true;
}

bool KeyAdmin::List(StateFilter filter, KeyOrder order, std::uint32_t limit, std::int64_t today,
                    std::vector<KeyRecord>* keys, std::uint64_t* total, std::string* error) {
    // The count query reuses this condition, so total counts every matching key while keys holds
    // at most limit of them.
    const std::string_view condition = filter == StateFilter::kActive    ? "k.revoked_at_ms IS NULL"
                                       : filter == StateFilter::kRevoked ? "k.revoked_at_ms IS NOT NULL"
                                                                         : "1 = 1";
    // Every order ends with k.hash, so ties keep one fixed order from call to call. NULLS LAST
    // puts keys that were never used after all the others.
    const std::string_view by = order == KeyOrder::kUsed       ? "today DESC, k.issued_at_ms DESC, k.hash"
                                : order == KeyOrder::kLastUsed ? "last_day DESC NULLS LAST, k.issued_at_ms DESC, k.hash"
                                                               : "k.issued_at_ms DESC, k.hash";
    if (!ReadKeys(condition, by, {SqlValue::Integer(today), SqlValue::Integer(limit)}, keys, error)) return false;
    // An empty count result reads as a total of 0.
    std::vector<SqlRow> counted;
    if (!sql_->Query("SELECT count(*) FROM {keys} k WHERE " + std::string(condition), {}, &counted, error)) {
        return false;
    }
    *total = counted.empty() ? 0 : static_cast<std::uint64_t>(Number(counted[0][0]));
    return true;
}

bool KeyAdmin::FindByPrefix(std::string_view hex, std::uint32_t limit, std::int64_t today,
                            std::vector<KeyRecord>* keys, std::string* error) {
    // The prefix bounds a range of hashes: the rest of its digits all 0, or all f.
    if (hex.empty() || hex.size() > 2 * sizeof(KeyHash)) {
        *error = "a hash prefix has 1 to 64 hexadecimal digits";
        return false;
    }
    std::string low, high;
    // Each pass builds one byte from two digits, and digits past the prefix are 0 in low and f in
    // high. For "a3f", low is a3 f0 00… and high is a3 ff ff…, so BETWEEN covers every hash that
    // starts with a3f.
    for (std::size_t i = 0; i < 2 * sizeof(KeyHash); i += 2) {
        std::uint8_t bytes[2] = {0, 0};  // low, high
        for (std::size_t j = 0; j < 2; ++j) {
            int digit = -1;
            if (i + j < hex.size()) {
                // Matching ignores case, so "A3F" finds the same keys as "a3f".
                const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i + j])));
                if (c >= '0' && c <= '9') digit = c - '0';
                if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                if (digit < 0) {
                    *error = "a hash prefix has hexadecimal digits only (0-9, a-f)";
                    return false;
                }
            }
            // The first digit of a pair is the high nibble, and the second is the low nibble.
            const int shift = j == 0 ? 4 : 0;
            bytes[0] |= static_cast<std::uint8_t>((digit < 0 ? 0 : digit) << shift);
            bytes[1] |= static_cast<std::uint8_t>((digit < 0 ? 15 : digit) << shift);
        }
        low += static_cast<char>(bytes[0]);
        high += static_cast<char>(bytes[1]);
    }
    // $1 and $2 still supply kKeyColumns' today count and the LIMIT, and the results come sorted
    // by hash.
    return ReadKeys("k.hash BETWEEN $3 AND $4", "k.hash",
                    {SqlValue::Integer(today), SqlValue::Integer(limit), SqlValue::Blob(low), SqlValue::Blob(high)},
                    keys, error);
}

bool KeyAdmin::KeyUsage(const KeyHash& hash, std::int64_t first_day, std::vector<DayUsage>* days,
                        std::string* error) {
    std::vector<SqlRow> rows;
    // Only days from first_day on that have a non-zero count are returned. The third field is 1
    // here, which matches DailyTotals, where it counts the day's usage rows.
    if (!sql_->Query("SELECT day, {count} FROM {usage} WHERE hash = $1 AND day >= $2 AND {count} > 0 ORDER BY day",
                     {SqlValue::Blob(Bytes(hash)), SqlValue::Integer(first_day)}, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) days->push_back({Number(row[0]), Number(row[1]), 1});
    return true;
}

bool KeyAdmin::DailyTotals(std::int64_t first_day, std::vector<DayUsage>* days, std::string* error) {
    std::vector<SqlRow> rows;
    if (!sql_->Query("SELECT day, sum({count}), count(*) FROM {usage} WHERE day >= $1 AND {count} > 0 "
                     "GROUP BY day ORDER BY day",
                     {SqlValue::Integer(first_day)}, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) days->push_back({Number(row[0]), Number(row[1]), Number(row[2])});
    return true;
}

bool KeyAdmin::TopKeys(std::int64_t first_day, std::uint32_t limit, std::vector<KeyUsageTotal>* keys,
                       std::string* error) {
    std::vector<SqlRow> rows;
    // The LEFT JOIN keeps usage of hashes that have no key row; their note comes back empty.
    // max(k.note) is used only so the note is allowed under GROUP BY. Equal totals are ordered by
    // hash.
    if (!sql_->Query("SELECT u.hash, max(k.note), sum(u.{count}) AS lookups FROM {usage} u "
                     "LEFT JOIN {keys} k ON k.hash = u.hash WHERE u.day >= $1 AND u.{count} > 0 "
                     "GROUP BY u.hash ORDER BY lookups DESC, u.hash LIMIT $2",
                     {SqlValue::Integer(first_day), SqlValue::Integer(limit)}, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) {
        KeyUsageTotal key;
        if (!ToHash(row[0], &key.hash)) continue;
        key.note = row[1].value_or("");
        key.lookups = Number(row[2]);
        keys->push_back(std::move(key));
    }
    return true;
}

bool KeyAdmin::Audit(const std::optional<KeyHash>& hash, std::uint32_t limit, std::vector<AuditEntry>* entries,
                     std::string* error) {
    std::vector<SqlRow> rows;
    // limit is always $1, so the optional hash can take $2 only when it is present. The newest
    // entries come first, by id.
    std::vector<SqlValue> params = {SqlValue::Integer(limit)};
    std::string sql = "SELECT id, at_ms, operator, action, hash, detail, reason FROM {audit} ";
    if (hash) {
        sql += "WHERE hash = $2 ";
        params.push_back(SqlValue::Blob(Bytes(*hash)));
    }
    sql += "ORDER BY id DESC LIMIT $1";
    if (!sql_->Query(sql, params, &rows, error)) return false;
    for (const SqlRow& row : rows) {
        AuditEntry entry;
        entry.id = Number(row[0]);
        entry.at_ms = Number(row[1]);
        entry.operator_name = row[2].value_or("");
        entry.action = row[3].value_or("");
        // A missing or wrong-size hash leaves entry.hash as AuditEntry built it.
        ToHash(row[4], &entry.hash);
        entry.detail = row[5].value_or("");
        entry.reason = row[6].value_or("");
        entries->push_back(std::move(entry));
    }
    return true;
}

// The returned id becomes the key row's revision in Change and Issue; it is 0 if the store returns
// no row.
bool KeyAdmin::WriteAudit(const KeyHash& hash, std::string_view action, std::string_view detail,
                          const ChangeBy& by, std::int64_t* id, std::string* error) {
    std::vector<SqlRow> rows;
    if (!sql_->Query("INSERT INTO {audit} (at_ms, operator, action, hash, detail, reason) "
                     "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                     {SqlValue::Integer(by.at_ms), SqlValue::Text(by.operator_name), SqlValue::Text(action),
                      SqlValue::Blob(Bytes(hash)), SqlValue::Text(detail), SqlValue::Text(by.reason)},
                     &rows, error)) {
        return false;
    }
    *id = rows.empty() ? 0 : Number(rows[0][0]);
    return true;
}

ChangeResult KeyAdmin::Change(const KeyHash& hash, std::string_view action, const ChangeBy& by,
                              const std::function<bool(const KeyRecord& before, std::string* detail)>& decide,
                              std::string_view update, const std::optional<SqlValue>& quota, std::string* error) {
    if (!sql_->BeginChange(error)) {
        sql_->RollBack();
        return ChangeResult::kFailed;
    }
    // Every exit after BeginChange goes through RollBack or CommitChange, so no transaction is
    // left open on the connection.
    const auto fail = [this] {
        sql_->RollBack();
        return ChangeResult::kFailed;
    };
    std::vector<SqlRow> rows;
    // On a store whose RowLock is " FOR UPDATE", a concurrent change to the same key waits here
    // until this one ends, so decide sees the current terms.
    const std::string read = "SELECT revoked_at_ms, quota FROM {keys} WHERE hash = $1" + std::string(sql_->RowLock());
    if (!sql_->Query(read, {SqlValue::Blob(Bytes(hash))}, &rows, error)) return fail();
    if (rows.empty()) {
        sql_->RollBack();
        return ChangeResult::kNoKey;
    }
    KeyRecord before;
    before.hash = hash;
    before.revoked_at_ms = Maybe(rows[0][0]);
    before.terms.revoked = before.revoked_at_ms.has_value();
    if (rows[0][1]) before.terms.quota = static_cast<std::uint32_t>(Number(rows[0][1]));
    std::string detail;
    // false means the change would do nothing, such as revoking a revoked key. Nothing is then
    // audited and kUnchanged is returned, even when decide has filled detail.
    if (!decide(before, &detail)) {
        sql_->RollBack();
        return ChangeResult::kUnchanged;
    }
    std::int64_t id = 0;
    // The audit entry is written first because its id is the revision the update stores.
    if (!WriteAudit(hash, action, detail, by, &id, error)) return fail();
    // Update statements get $1 hash, $2 time and $3 audit id, plus $4 when a quota is given.
    // Revoke and Restore use three, and SetQuota uses four.
    std::vector<SqlValue> params = {SqlValue::Blob(Bytes(hash)), SqlValue::Integer(by.at_ms), SqlValue::Integer(id)};
    if (quota) params.push_back(*quota);
    // If the update or the commit fails, the audit entry is rolled back with it, so the log never
    // records a change that was not made.
    if (!sql_->Query(update, params, nullptr, error) || !sql_->CommitChange(error)) return fail();
    return ChangeResult::kChanged;
}

ChangeResult KeyAdmin::Revoke(const KeyHash& hash, const ChangeBy& by, std::string* error) {
    return Change(
        hash, kRevokeAction, by, [](const KeyRecord& before, std::string*) { return !before.terms.revoked; },
        "UPDATE {keys} SET revoked_at_ms = $2, changed_at_ms = $2, revision = $3 WHERE hash = $1", std::nullopt,
        error);
}

ChangeResult KeyAdmin::Restore(const KeyHash& hash, const ChangeBy& by, std::string* error) {
    return Change(
        hash, kRestoreAction, by, [](const KeyRecord& before, std::string*) { return before.terms.revoked; },
        "UPDATE {keys} SET revoked_at_ms = NULL, changed_at_ms = $2, revision = $3 WHERE hash = $1",
        std::nullopt, error);
}

ChangeResult KeyAdmin::SetQuota(const KeyHash& hash, std::optional<std::uint32_t> quota, const ChangeBy& by,
                                std::string* error) {
    return Change(
        hash, kSetQuotaAction, by,
        [quota](const KeyRecord& before, std::string* detail) {
            *detail = QuotaText(before.terms.quota) + " -> " + QuotaText(quota);
            // Equal quotas, including two defaults, count as no change.
            return before.terms.quota != quota;
        },
        "UPDATE {keys} SET quota = $4, changed_at_ms = $2, revision = $3 WHERE hash = $1", QuotaValue(quota), error);
}

// Nothing is read and no decide step runs. The row starts with an empty client and network, and
// with the issue time and audit id as changed_at_ms and revision. The && chain stops at the first
// failure, and RollBack undoes any part already done.
bool KeyAdmin::Issue(const KeyHash& hash, std::optional<std::uint32_t> quota, std::string_view note,
                     const ChangeBy& by, std::string* error) {
    if (!sql_->BeginChange(error)) {
        sql_->RollBack();
        return false;
    }
    std::int64_t id = 0;
    const bool ok =
        WriteAudit(hash, kIssueAction, "quota " + QuotaText(quota), by, &id, error) &&
        sql_->Query("INSERT INTO {keys} (hash, issued_at_ms, client, network, note, quota, changed_at_ms, revision) "
                    "VALUES ($1, $2, '', '', $3, $4, $2, $5)",
                    {SqlValue::Blob(Bytes(hash)), SqlValue::Integer(by.at_ms), SqlValue::Text(note), QuotaValue(quota),
                     SqlValue::Integer(id)},
                    nullptr, error) &&
        sql_->CommitChange(error);
    if (!ok) sql_->RollBack();
    return ok;
}

}  // namespace corvane::keys
