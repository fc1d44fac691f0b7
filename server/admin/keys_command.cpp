/*
 * Runs the corvane-keys administration command: it parses the command line, opens the key store
 * through KeyAdmin, and runs one command against it. Parse fills a CommandLine and checks each
 * option against the commands that accept it. Session then sends the command to one method. Each
 * method resolves any named key, calls KeyAdmin, and prints either text tables or one JSON
 * document on the output stream. Every problem comes back as a Failure that carries the message
 * and the exit status, which RunKeysCommand writes to the error stream. Session fixes the current
 * UTC day once, so every date range in one run uses the same today.
 */
#include "admin/keys_command.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/text_table.h"
#include "ops/build_info.h"
#include "keys/key_admin.h"
#include "keys/key_format.h"
#include "keys/key_hash.h"
#include "keys/key_service.h"

namespace corvane::admin {
namespace {

using keys::ChangeResult;
using keys::KeyAdmin;
using keys::KeyRecord;
namespace json = boost::json;

constexpr std::uint32_t kDefaultListLimit = 100;
// Upper bound for --limit and --top, and the audit row limit that show passes when it fetches a
// key's changes.
constexpr std::uint32_t kMaxRows = 1'000'000;
constexpr std::uint32_t kShowDays = 30;         // a key's use shown by `show`
constexpr std::uint32_t kDefaultUsageDays = 7;
// Upper bound accepted for usage --days.
constexpr std::uint32_t kMaxUsageDays = 3660;
constexpr std::uint32_t kDefaultTop = 10;
constexpr std::uint32_t kDefaultAuditLimit = 50;
constexpr std::uint32_t kCandidatesShown = 10;  // of an ambiguous prefix
constexpr std::size_t kMaxTextLength = 500;     // a note or reason, in bytes

// Printed verbatim by RunKeysCommand for -h or --help, on standard output with exit status 0.
constexpr std::string_view kUsage = R"(usage: corvane-keys [--keys-db DB] [--json] COMMAND [ARGUMENTS]

Access keys of the lookup service, on the store its servers use, while they run:
changes reach every running server within 2 seconds.

Commands (KEY is a key, or the start of its hash as list shows it, at least 6 digits):
  list [--state active|revoked] [--sort issued|used|last-used] [--limit N]
                            keys, newest first: hash prefix, issue, note, quota,
                            lookups today, last day used, state (100 unless --limit)
  show KEY                  one key in full, with its last 30 days of use and its changes
  issue [--quota N] [--note TEXT] [--reason TEXT]
                            a key for a partner, printed once; no issuance limit counts it
  revoke KEY [--reason TEXT]
                            servers refuse the key (403, with a text of its own)
  restore KEY [--reason TEXT]
                            the key is served again
  set-quota KEY N|default [--reason TEXT]
                            the key's own daily quota, or the servers' --daily-quota again
  usage [--days N] [--top N]
                            lookups per UTC day (7 days) and the keys with the most (10)
  audit [KEY] [--limit N]   the latest changes (50): time, operator, action, reason

Options:
  --keys-db DB              the servers' --keys-db: an SQLite file (default var/keys.sqlite)
                            or postgresql://USER@HOST:PORT/DB
  --json                    JSON on standard output, for scripts
  -h, --help                this help
  --version                 the version and the commit it was built from

Exit status: 0 done, 1 failed (nothing changed), 2 a bad command line.
)";

// The options that take a value, and the commands that take each.
const std::map<std::string, std::set<std::string>, std::less<>> kOptions = {
    {"--keys-db", {}},  // every command
    {"--state", {"list"}},
    {"--sort", {"list"}},
    {"--limit", {"list", "audit"}},
    {"--quota", {"issue"}},
    {"--note", {"issue"}},
    {"--reason", {"issue", "revoke", "restore", "set-quota"}},
    {"--days", {"usage"}},
    {"--top", {"usage"}},
};
// Each command and how many arguments it takes (at least, at most).
const std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> kCommands = {
    {"list", {0, 0}},      {"show", {1, 1}},  {"issue", {0, 0}}, {"revoke", {1, 1}},
    {"restore", {1, 1}},   {"set-quota", {2, 2}}, {"usage", {0, 0}}, {"audit", {0, 1}},
};

// A bad command line or a failure: the message for standard error, and the status.
struct Failure {
    // Set only to kExitUsage or kExitFailed by the code here; RunKeysCommand returns it as the
    // exit status.
    int status;
    std::string message;
};

// What Parse makes of argv; the Session keeps a reference to it for the whole run.
struct CommandLine {
    // Replaced only by a nonempty --keys-db value, which never goes into options.
    std::string location = keys::kDefaultKeyStore;
    bool json = false;
    // The first word that is not an option; Parse later checks it against kCommands.
    std::string command;
    // Every later non-option word, in order; kCommands bounds how many there may be.
    std::vector<std::string> arguments;
    // Values of the other value-taking options; a repeated option keeps its last value.
    // std::less<> lets Option look names up by string_view.
    std::map<std::string, std::string, std::less<>> options;

    // Returns a copy of the option's value, or nullopt when the option was not given.
    std::optional<std::string> Option(std::string_view name) const {
        const auto found = options.find(name);
        if (found == options.end()) return std::nullopt;
        return found->second;
    }
};

// What the command line asks besides a command: its help or its version.
enum class Info { kNone, kHelp, kVersion };

// Walks argv from index 1, so options and words can come in any order. Help or version ends the
// walk at once with no failure, but an error found earlier is returned first. For example,
// `--bogus --help` fails on --bogus with exit status 2.
std::optional<Failure> Parse(int argc, const char* const* argv, CommandLine* line, Info* info) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            *info = arg == "--version" ? Info::kVersion : Info::kHelp;
            return std::nullopt;
        }
        if (arg == "--json") {
            line->json = true;
            continue;
        }
        // Words without a leading "--", including single-dash words such as -x and a lone "--",
        // are treated as the command or its arguments; "--" does not end the options.
        if (!arg.starts_with("--") || arg == "--") {
            (line->command.empty() ? line->command : line->arguments.emplace_back()) = arg;
            continue;
        }
        // Accepts both --name=value and --name value. With '=' the value may be empty, as in
        // `--note=`.
        const auto equals = arg.find('=');
        const std::string name(arg.substr(0, equals));
        // The name is checked before any value is taken. So `--json=1` fails here as an unknown
        // option named --json, because only the bare --json is a flag.
        if (!kOptions.contains(name)) return Failure{kExitUsage, "unknown option " + name};
        std::string value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            // Takes the next word even when it starts with "--"; `--note --json` makes "--json"
            // the note.
            value = argv[++i];
        } else {
            return Failure{kExitUsage, name + " needs a value"};
        }
        // --keys-db is kept apart from options and may not be empty, so location is never blank.
        if (name == "--keys-db") {
            if (value.empty()) return Failure{kExitUsage, "--keys-db needs a value"};
            line->location = value;
        } else {
            line->options[name] = value;
        }
    }
    // Checked only after the loop, because the command word may come after options.
    if (line->command.empty()) return Failure{kExitUsage, "no command (see --help)"};
    const auto command = kCommands.find(line->command);
    if (command == kCommands.end()) return Failure{kExitUsage, "unknown command " + line->command + " (see --help)"};
    for (const auto& [name, value] : line->options) {
        // kOptions.at cannot throw here, because every stored name passed the kOptions check
        // above.
        if (!kOptions.at(name).contains(line->command)) {
            return Failure{kExitUsage, line->command + " takes no " + name};
        }
    }
    const auto [least, most] = command->second;
    if (line->arguments.size() < least || line->arguments.size() > most) {
        // The wording only names a key, or a key and a quota. For example, `audit a b` reports
        // "audit takes only a key".
        const std::string which = line->command == "set-quota" ? "a key and a quota" : "a key";
        return Failure{kExitUsage, line->command + (line->arguments.size() < least ? " needs " + which
                                                                                  : " takes only " + which)};
    }
    return std::nullopt;
}

// Accepts only plain decimal digits that make up the whole text, within [min, max]. from_chars on
// an unsigned type rejects a sign, so "-1" and "+5" fail, and so do "12x", "", and values past the
// uint32 range. For example, ("100", 1, 1000000) gives 100, and ("0", 1, 1000000) gives nullopt.
std::optional<std::uint32_t> ParseCount(std::string_view text, std::uint32_t min, std::uint32_t max) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

// --name N within [min, max], or the default.
std::optional<Failure> CountOption(const CommandLine& line, std::string_view name, std::uint32_t min,
                                   std::uint32_t max, std::uint32_t fallback, std::uint32_t* value) {
    const auto text = line.Option(name);
    *value = fallback;
    if (!text) return std::nullopt;
    const auto parsed = ParseCount(*text, min, max);
    if (!parsed) {
        return Failure{kExitUsage, std::string(name) + " must be a whole number from " + std::to_string(min) +
                                       " to " + std::to_string(max) + ", not \"" + *text + "\""};
    }
    *value = *parsed;
    return std::nullopt;
}

// A quota as given: N (0 stops the key's lookups for the day) or "default".
std::optional<Failure> ParseQuota(std::string_view text, std::optional<std::uint32_t>* quota) {
    // "default" clears the key's own quota, which an empty optional carries to KeyAdmin.
    if (text == "default") {
        *quota = std::nullopt;
        return std::nullopt;
    }
    // 0 is allowed here, unlike the count options, whose minimum is 1.
    const auto parsed = ParseCount(text, 0, static_cast<std::uint32_t>(keys::kMaxQuota));
    if (!parsed) {
        return Failure{kExitUsage, "a quota is a whole number of lookups a day from 0 to " +
                                       std::to_string(keys::kMaxQuota) + ", or default; not \"" + std::string(text) +
                                       "\""};
    }
    *quota = *parsed;
    return std::nullopt;
}

// A note or reason: one line of text of bounded length.
std::optional<Failure> CheckText(std::string_view name, std::string_view text) {
    // The length is measured in bytes, so each byte of a multi-byte UTF-8 character counts toward
    // the 500.
    if (text.size() > kMaxTextLength) {
        return Failure{kExitUsage, std::string(name) + " is longer than " + std::to_string(kMaxTextLength) + " bytes"};
    }
    for (const char c : text) {
        // Rejects bytes below 0x20 (tab and newline included) and DEL. The cast to unsigned char
        // lets bytes 0x80 and above through, so UTF-8 text passes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return Failure{kExitUsage, std::string(name) + " must be one line without control characters"};
        }
    }
    return std::nullopt;
}

// Who runs the command: the user name, and who ran sudo when it did.
std::string OperatorName() {
    // Uses the effective uid. When the password database has no entry, the name falls back to "uid
    // N".
    const passwd* user = getpwuid(geteuid());
    std::string name = user != nullptr ? user->pw_name : "uid " + std::to_string(geteuid());
    const char* sudo = std::getenv("SUDO_USER");
    // The sudo suffix is added only when SUDO_USER is set, nonempty and different from the
    // effective user's name, giving "root (sudo by USER)".
    if (sudo != nullptr && *sudo != '\0' && name != sudo) name += std::string(" (sudo by ") + sudo + ")";
    return name;
}

// Milliseconds since the Unix epoch from the system clock; used as the time stamp of a change.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Turns a count of days since 1970-01-01 into YYYY-MM-DD through chrono's civil calendar. For
// example, 0 gives "1970-01-01" and -1 gives "1969-12-31".
std::string DayText(std::int64_t day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// "2026-03-14 10:00:05", in UTC; with iso, "2026-03-14T10:00:05Z".
std::string TimeText(std::int64_t ms, bool iso = false) {
    // Floors rather than truncates, so times before the epoch land on the right day. For example,
    // ms = -1 gives seconds -1 and day -1, so in_day = 86399, which prints 1969-12-31 23:59:59.
    const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const std::int64_t day = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    const std::int64_t in_day = seconds - day * 86400;
    char text[32];
    std::snprintf(text, sizeof text, "%s%c%02d:%02d:%02d%s", DayText(day).c_str(), iso ? 'T' : ' ',
                  static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60),
                  iso ? "Z" : "");
    return text;
}

// The leading hex digits of the hash that tables show. Resolve accepts the same digits back as a
// key name.
std::string Prefix(const keys::KeyHash& hash) { return keys::HashHex(hash).substr(0, keys::kShownPrefixDigits); }

std::string QuotaText(const KeyRecord& key) {
    return key.terms.quota ? std::to_string(*key.terms.quota) : std::string("default");
}

// Absent quota, last use and revocation time become JSON null, and times are ISO UTC.
// issued_by_operator uses the empty-client rule that KeyRow uses for "(by hand)".
json::object KeyJson(const KeyRecord& key) {
    return {
        {"hash", keys::HashHex(key.hash)},
        {"issued_at", TimeText(key.issued_at_ms, true)},
        {"issued_by_operator", key.client.empty()},
        {"client", key.client},
        {"network", key.network},
        {"note", key.note},
        {"quota", key.terms.quota ? json::value(*key.terms.quota) : json::value(nullptr)},
        {"used_today", key.used_today},
        {"last_used", key.last_used_day ? json::value(DayText(*key.last_used_day)) : json::value(nullptr)},
        {"state", key.terms.revoked ? "revoked" : "active"},
        {"revoked_at", key.revoked_at_ms ? json::value(TimeText(*key.revoked_at_ms, true)) : json::value(nullptr)},
    };
}

// Eight cells in the order of kKeyHeadings. The network column says "(by hand)" when the key has
// no client.
std::vector<std::string> KeyRow(const KeyRecord& key) {
    return {Prefix(key.hash),
            TimeText(key.issued_at_ms),
            key.client.empty() ? "(by hand)" : key.network,
            key.note.empty() ? "-" : key.note,
            QuotaText(key),
            std::to_string(key.used_today),
            key.last_used_day ? DayText(*key.last_used_day) : "-",
            key.terms.revoked ? "revoked" : "active"};
}

const std::vector<std::string> kKeyHeadings = {"KEY",   "ISSUED (UTC)", "NETWORK",   "NOTE",
                                               "QUOTA", "TODAY",        "LAST USED", "STATE"};

// Runs one parsed command against an opened store. It owns the KeyAdmin and borrows the command
// line and both streams, which must outlive it.
class Session {
public:
    Session(const CommandLine& line, std::unique_ptr<KeyAdmin> admin, std::ostream& out, std::ostream& err)
        : line_(line), admin_(std::move(admin)), out_(out), err_(err), today_(keys::UtcDay(std::chrono::system_clock::now())) {}

    // Any command not matched above goes to Change. This relies on Parse having let through only
    // known commands, which leaves revoke, restore and set-quota.
    std::optional<Failure> Run() {
        const std::string& command = line_.command;
        if (command == "list") return List();
        if (command == "show") return Show();
        if (command == "issue") return Issue();
        if (command == "usage") return Usage();
        if (command == "audit") return Audit();
        return Change();
    }

private:
    // Store errors are reported with exit status 1, with KeyAdmin's error text appended.
    std::optional<Failure> StoreFailed(const std::string& error) const {
        return Failure{kExitFailed, "the key store failed: " + error};
    }

    // One JSON document per line on standard output.
    void Print(const json::value& value) const { out_ << json::serialize(value) << '\n'; }

    // The key an argument names: a whole key, or the start of a hash.
    std::optional<Failure> Resolve(std::string_view given, KeyRecord* key) {
        std::string hex;
        // A whole key is checked for form first, then hashed, so the store is searched with its
        // full hex hash, never with the key itself.
        if (given.starts_with(keys::kKeyPrefix)) {
            if (!keys::IsWellFormedKey(given)) {
                return Failure{kExitUsage, "\"" + std::string(given) +
                                               "\" is not a well-formed key (cvk_ and 28 letters and digits whose "
                                               "last 6 check the rest): mistyped, or cut short"};
            }
            hex = keys::HashHex(keys::HashKey(given));
        } else {
            // A hash prefix is passed on as typed. Its hex digits are not checked here;
            // FindByPrefix's error for them becomes a usage error below.
            hex = given;
            if (hex.size() < keys::kMinPrefixDigits) {
                return Failure{kExitUsage, "\"" + hex + "\" is too short to name a key: give the key, or at least " +
                                               std::to_string(keys::kMinPrefixDigits) +
                                               " hexadecimal digits of its hash (as list shows it)"};
            }
        }
        std::vector<KeyRecord> found;
        std::string error;
        // Asks for one more than kCandidatesShown (11), so that "more than 10" can be told apart
        // from exactly 10 matches.
        if (!admin_->FindByPrefix(hex, kCandidatesShown + 1, today_, &found, &error)) {
            // Errors that begin "a hash prefix" are treated as a bad command line (status 2); any
            // other error is a store failure.
            if (error.starts_with("a hash prefix")) return Failure{kExitUsage, "\"" + hex + "\": " + error};
            return StoreFailed(error);
        }
        if (found.empty()) {
            // For a whole key the message shows only the first 12 digits of its hash.
            return Failure{kExitFailed, given.starts_with(keys::kKeyPrefix)
                                            ? "no such key in the store (its hash begins " + hex.substr(0, 12) + ")"
                                            : "no key's hash begins with " + hex};
        }
        if (found.size() > 1) {
            std::string message = "the prefix " + hex + " is ambiguous: it begins the hashes of " +
                                  (found.size() > kCandidatesShown ? "more than " + std::to_string(kCandidatesShown)
                                                                   : std::to_string(found.size())) +
                                  " keys; give more digits:";
            for (std::size_t i = 0; i < found.size() && i < kCandidatesShown; ++i) {
                const KeyRecord& candidate = found[i];
                // Each candidate is shown with six digits more than were given. For example, a
                // 6-digit prefix lists 12 digits, enough to tell the candidates apart.
                message += "\n  " + keys::HashHex(candidate.hash).substr(0, hex.size() + 6) + "  issued " +
                           TimeText(candidate.issued_at_ms) + "  " + (candidate.terms.revoked ? "revoked" : "active") +
                           (candidate.note.empty() ? "" : "  " + candidate.note);
            }
            // An ambiguous name is a failure (status 1), not a usage error, and nothing is done.
            return Failure{kExitFailed, message};
        }
        *key = found.front();
        return std::nullopt;
    }

    std::optional<Failure> List() {
        // With no --state, keys of both states are listed; with no --sort, they are ordered by
        // issue.
        keys::StateFilter filter = keys::StateFilter::kAll;
        if (const auto state = line_.Option("--state")) {
            if (*state == "active") {
                filter = keys::StateFilter::kActive;
            } else if (*state == "revoked") {
                filter = keys::StateFilter::kRevoked;
            } else {
                return Failure{kExitUsage, "--state is active or revoked, not \"" + *state + "\""};
            }
        }
        keys::KeyOrder order = keys::KeyOrder::kIssued;
        if (const auto sort = line_.Option("--sort")) {
            if (*sort == "used") {
                order = keys::KeyOrder::kUsed;
            } else if (*sort == "last-used") {
                order = keys::KeyOrder::kLastUsed;
            } else if (*sort != "issued") {
                return Failure{kExitUsage, "--sort is issued, used or last-used, not \"" + *sort + "\""};
            }
        }
        std::uint32_t limit = 0;
        // --limit from 1 to kMaxRows, or 100 when it is absent.
        if (auto bad = CountOption(line_, "--limit", 1, kMaxRows, kDefaultListLimit, &limit)) return bad;
        std::vector<KeyRecord> found;
        std::uint64_t total = 0;
        std::string error;
        // total is used as the count of all keys that match the filter. The footer compares it
        // with the rows returned to hint at --limit.
        if (!admin_->List(filter, order, limit, today_, &found, &total, &error)) return StoreFailed(error);
        if (line_.json) {
            json::array listed;
            for (const KeyRecord& key : found) listed.push_back(KeyJson(key));
            Print(json::object{{"keys", std::move(listed)}, {"total", total}});
            return std::nullopt;
        }
        TextTable table(kKeyHeadings);
        for (const KeyRecord& key : found) table.Add(KeyRow(key));
        table.Print(out_);
        // For example, "100 of 250 keys (--limit N for more)". The singular "key" is used only
        // when total is 1.
        out_ << found.size() << " of " << total << (total == 1 ? " key" : " keys")
             << (found.size() < total ? " (--limit N for more)" : "") << '\n';
        return std::nullopt;
    }

    std::optional<Failure> Show() {
        KeyRecord key;
        if (auto failed = Resolve(line_.arguments[0], &key)) return failed;
        std::vector<keys::DayUsage> days;
        std::vector<keys::AuditEntry> changes;
        std::string error;
        // The usage range starts 29 days before today, so it covers 30 UTC days including today.
        // The changes are fetched up to kMaxRows. Both calls share one error string, and || skips
        // Audit once KeyUsage fails.
        if (!admin_->KeyUsage(key.hash, today_ - (kShowDays - 1), &days, &error) ||
            !admin_->Audit(key.hash, kMaxRows, &changes, &error)) {
            return StoreFailed(error);
        }
        if (line_.json) {
            json::object shown = KeyJson(key);
            json::array use;
            // Only the days the store returned are listed; unlike usage, days without lookups are
            // not filled in.
            for (const auto& day : days) use.push_back({{"day", DayText(day.day)}, {"lookups", day.lookups}});
            shown["usage"] = std::move(use);
            shown["changes"] = AuditJson(changes);
            Print(shown);
            return std::nullopt;
        }
        TextTable facts({"hash", keys::HashHex(key.hash)});
        facts.Add({"state", key.terms.revoked ? "revoked since " + TimeText(*key.revoked_at_ms) + " UTC" : "active"});
        facts.Add({"issued", TimeText(key.issued_at_ms) + " UTC " +
                                 (key.client.empty() ? "by hand"
                                                     : "to " + key.client + " (network " + key.network + ")")});
        facts.Add({"note", key.note.empty() ? "-" : key.note});
        facts.Add({"quota", key.terms.quota ? std::to_string(*key.terms.quota) + " lookups a day"
                                            : "default (the servers' --daily-quota)"});
        facts.Add({"used today", std::to_string(key.used_today)});
        facts.Add({"last used", key.last_used_day ? DayText(*key.last_used_day) : "never"});
        facts.Print(out_);
        out_ << "\nlookups, last " << kShowDays << " days (UTC):\n";
        if (days.empty()) {
            out_ << "  none\n";
        } else {
            // Lookups are summed in 64 bits for the total row.
            std::int64_t total = 0;
            TextTable use({"  DAY", "LOOKUPS"});
            for (const auto& day : days) {
                use.Add({"  " + DayText(day.day), std::to_string(day.lookups)});
                total += day.lookups;
            }
            use.Add({"  total", std::to_string(total)});
            use.Print(out_);
        }
        out_ << "\nchanges:\n";
        if (changes.empty()) {
            out_ << "  none\n";
        } else {
            PrintAudit(changes, "  ");
        }
        return std::nullopt;
    }

    std::optional<Failure> Issue() {
        std::optional<std::uint32_t> quota;
        // Every input is checked before a key is generated or the store is touched, so a bad line
        // writes nothing.
        if (const auto text = line_.Option("--quota")) {
            if (auto bad = ParseQuota(*text, &quota)) return bad;
        }
        const std::string note = line_.Option("--note").value_or("");
        const std::string reason = line_.Option("--reason").value_or("");
        if (auto bad = CheckText("--note", note)) return bad;
        if (auto bad = CheckText("--reason", reason)) return bad;
        const std::optional<std::string> key = keys::GenerateKey();
        // An empty result from GenerateKey means no random bytes were available, and the command
        // fails with nothing stored.
        if (!key) return Failure{kExitFailed, "no randomness for a new key (getrandom failed)"};
        const keys::KeyHash hash = keys::HashKey(*key);
        std::string error;
        // Only the hash goes to the store, with the operator, reason and time of the change. The
        // key itself exists only in this process's output.
        if (!admin_->Issue(hash, quota, note, {OperatorName(), reason, NowMs()}, &error)) return StoreFailed(error);
        if (line_.json) {
            Print(json::object{{"key", *key},
                               {"hash", keys::HashHex(hash)},
                               {"quota", quota ? json::value(*quota) : json::value(nullptr)},
                               {"note", note}});
        } else {
            // The key alone on standard output, for key=$(corvane-keys issue); the rest beside it.
            out_ << *key << '\n';
            // Written to standard error so that capturing standard output yields only the key.
            err_ << "corvane-keys: issued key " << Prefix(hash) << " (quota "
                 << (quota ? std::to_string(*quota) : "default") << "): it is shown only this once\n";
        }
        return std::nullopt;
    }

    // revoke, restore, set-quota.
    std::optional<Failure> Change() {
        const std::string& command = line_.command;
        std::optional<std::uint32_t> quota;
        // A bad quota is reported before Resolve, so it is a usage error without any store lookup.
        if (command == "set-quota") {
            if (auto bad = ParseQuota(line_.arguments[1], &quota)) return bad;
        }
        const std::string reason = line_.Option("--reason").value_or("");
        if (auto bad = CheckText("--reason", reason)) return bad;
        KeyRecord key;
        if (auto failed = Resolve(line_.arguments[0], &key)) return failed;
        const keys::ChangeBy by{OperatorName(), reason, NowMs()};
        std::string error;
        // Only set-quota uses quota, which is empty for "default".
        const ChangeResult result = command == "revoke"    ? admin_->Revoke(key.hash, by, &error)
                                    : command == "restore" ? admin_->Restore(key.hash, by, &error)
                                                           : admin_->SetQuota(key.hash, quota, by, &error);
        if (result == ChangeResult::kFailed) return StoreFailed(error);
        // kNoKey covers a key that Resolve found but that the change could not find. Any other
        // result besides kChanged counts as nothing changed.
        if (result == ChangeResult::kNoKey) return Failure{kExitFailed, "the key " + Prefix(key.hash) + " is gone"};
        const bool changed = result == ChangeResult::kChanged;
        // Used only by set-quota's JSON and text output.
        const std::string quota_text = quota ? std::to_string(*quota) : "default";
        if (line_.json) {
            json::object done{{"hash", keys::HashHex(key.hash)}, {"action", command}, {"changed", changed}};
            if (command == "set-quota") done["quota"] = quota ? json::value(*quota) : json::value(nullptr);
            Print(done);
            return std::nullopt;
        }
        const std::string name = Prefix(key.hash) + (key.note.empty() ? "" : " (" + key.note + ")");
        if (!changed) {
            out_ << name
                 << (command == "revoke"    ? " is revoked already"
                     : command == "restore" ? " is not revoked"
                                            : " has that quota already")
                 << ": nothing changed\n";
        } else if (command == "revoke") {
            out_ << "revoked " << name << ": running servers refuse it within 2 seconds\n";
        } else if (command == "restore") {
            out_ << "restored " << name << ": running servers serve it again within 2 seconds\n";
        } else {
            // The old quota comes from the record that Resolve read before the change, so the line
            // shows, for example, "500 -> default".
            out_ << "quota of " << name << ": " << QuotaText(key) << " -> " << quota_text
                 << " lookups a day, in effect on running servers within 2 seconds\n";
        }
        return std::nullopt;
    }

    std::optional<Failure> Usage() {
        std::uint32_t days = 0, top = 0;
        // --days is 1 to kMaxUsageDays (default 7), and --top is 1 to kMaxRows (default 10).
        if (auto bad = CountOption(line_, "--days", 1, kMaxUsageDays, kDefaultUsageDays, &days)) return bad;
        if (auto bad = CountOption(line_, "--top", 1, kMaxRows, kDefaultTop, &top)) return bad;
        // The range is inclusive of today. For example, with --days 7 and today D, it covers D-6
        // through D, seven rows.
        const std::int64_t first_day = today_ - (days - 1);
        std::vector<keys::DayUsage> totals;
        std::vector<keys::KeyUsageTotal> leaders;
        std::string error;
        if (!admin_->DailyTotals(first_day, &totals, &error) || !admin_->TopKeys(first_day, top, &leaders, &error)) {
            return StoreFailed(error);
        }
        // Every day of the range, those without lookups too.
        std::vector<keys::DayUsage> every;
        // Walks totals in step with the range, so it relies on totals coming in ascending day
        // order. Days missing from totals get a zero-filled entry.
        auto next = totals.begin();
        for (std::int64_t day = first_day; day <= today_; ++day) {
            if (next != totals.end() && next->day == day) {
                every.push_back(*next++);
            } else {
                every.push_back({day, 0, 0});
            }
        }
        if (line_.json) {
            json::array per_day, keys_json;
            for (const auto& day : every) {
                per_day.push_back({{"day", DayText(day.day)}, {"lookups", day.lookups}, {"keys", day.keys}});
            }
            for (const auto& key : leaders) {
                keys_json.push_back(
                    {{"hash", keys::HashHex(key.hash)}, {"note", key.note}, {"lookups", key.lookups}});
            }
            Print(json::object{{"days", std::move(per_day)}, {"top", std::move(keys_json)}});
            return std::nullopt;
        }
        TextTable table({"DAY (UTC)", "LOOKUPS", "KEYS USED"});
        for (const auto& day : every) {
            table.Add({DayText(day.day), std::to_string(day.lookups), std::to_string(day.keys)});
        }
        table.Print(out_);
        out_ << "\nkeys with the most lookups since " << DayText(first_day) << ":\n";
        // Keeps the day table printed and ends with "none" when no key had lookups in the range.
        if (leaders.empty()) {
            out_ << "  none\n";
            return std::nullopt;
        }
        TextTable ranking({"  KEY", "LOOKUPS", "NOTE"});
        for (const auto& key : leaders) {
            ranking.Add({"  " + Prefix(key.hash), std::to_string(key.lookups), key.note.empty() ? "-" : key.note});
        }
        ranking.Print(out_);
        return std::nullopt;
    }

    std::optional<Failure> Audit() {
        std::uint32_t limit = 0;
        // --limit from 1 to kMaxRows, or 50 when it is absent.
        if (auto bad = CountOption(line_, "--limit", 1, kMaxRows, kDefaultAuditLimit, &limit)) return bad;
        std::optional<keys::KeyHash> hash;
        // With a key argument only that key's changes are fetched; with an empty hash, changes to
        // all keys are fetched.
        if (!line_.arguments.empty()) {
            KeyRecord key;
            if (auto failed = Resolve(line_.arguments[0], &key)) return failed;
            hash = key.hash;
        }
        std::vector<keys::AuditEntry> entries;
        std::string error;
        if (!admin_->Audit(hash, limit, &entries, &error)) return StoreFailed(error);
        if (line_.json) {
            Print(json::object{{"changes", AuditJson(entries)}});
        } else if (entries.empty()) {
            out_ << "no changes\n";
        } else {
            PrintAudit(entries, "");
        }
        return std::nullopt;
    }

    // Static because it reads only its argument; times are in ISO UTC form.
    static json::array AuditJson(const std::vector<keys::AuditEntry>& entries) {
        json::array listed;
        for (const auto& entry : entries) {
            listed.push_back({{"at", TimeText(entry.at_ms, true)},
                              {"operator", entry.operator_name},
                              {"action", entry.action},
                              {"hash", keys::HashHex(entry.hash)},
                              {"detail", entry.detail},
                              {"reason", entry.reason}});
        }
        return listed;
    }

    // The indent goes only on the first column and its heading, which keeps the table aligned;
    // show passes two spaces to nest it under "changes:".
    void PrintAudit(const std::vector<keys::AuditEntry>& entries, const std::string& indent) const {
        TextTable table({indent + "TIME (UTC)", "OPERATOR", "ACTION", "KEY", "DETAIL", "REASON"});
        for (const auto& entry : entries) {
            table.Add({indent + TimeText(entry.at_ms), entry.operator_name, entry.action, Prefix(entry.hash),
                       entry.detail.empty() ? "-" : entry.detail, entry.reason.empty() ? "-" : entry.reason});
        }
        table.Print(out_);
    }

    const CommandLine& line_;
    // The store handle, released when the Session is destroyed.
    std::unique_ptr<KeyAdmin> admin_;
    std::ostream& out_;
    std::ostream& err_;
    // The UTC day number from keys::UtcDay, taken once at construction. It is the same day count
    // that DayText formats, and every range in the run ends on it.
    const std::int64_t today_;
};

}  // namespace

// Checks help and version before any failure, because Parse sets info only when it returns with no
// failure. The store is opened only after the whole line parsed cleanly.
int RunKeysCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine line;
    Info info = Info::kNone;
    std::optional<Failure> failure = Parse(argc, argv, &line, &info);
    if (info == Info::kHelp) {
        out << kUsage;
        return kExitOk;
    }
    if (info == Info::kVersion) {
        out << server::ops::VersionText("corvane-keys");
        return kExitOk;
    }
    if (!failure) {
        std::string error;
        std::unique_ptr<KeyAdmin> admin = KeyAdmin::Open(line.location, &error);
        if (!admin) {
            // The open error is printed as given, with exit status 1.
            failure = Failure{kExitFailed, error};
        } else {
            // The temporary Session is destroyed at the end of this statement, which releases the
            // store handle before the message is written.
            failure = Session(line, std::move(admin), out, err).Run();
        }
    }
    if (!failure) return kExitOk;
    err << "corvane-keys: " << failure->message << '\n';
    // The pointer to --help is added only for command-line errors (status 2).
    if (failure->status == kExitUsage) err << "(corvane-keys --help shows how it is used)\n";
    return failure->status;
}

}  // namespace corvane::admin
