/*
 * Turns corvane-server's command line into ServerOptions and supplies the help text.
 * ParseServerOptions first writes the defaults that are not member initializers (ports, thread
 * count, key store path). It then walks argv, takes the value after '=' or from the next argument,
 * looks the flag up in the static Flags() table and calls its setter, which parses, range-checks
 * and stores it. A setter's false becomes a "bad value" error that names the flag and the value.
 * Only after every argument is consumed does CheckTls compare the TLS flags with each other,
 * because they may come in any order.
 */
#include "server_options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <thread>

namespace corvane::server {
namespace {

// Used only when --ports is absent; a given --ports value replaces the whole list, because
// ParsePorts clears it before filling.
constexpr std::uint16_t kDefaultPorts[] = {2100, 2200, 2300, 2400, 2500};
// Upper bound shared by --unused-key-days and --usage-days.
constexpr std::uint32_t kMaxDaysKept = 36'500;  // a century: longer is "for ever", which the store cannot afford

// Accepts only a whole decimal string inside [min, max], and leaves *value untouched on any
// failure. from_chars takes no leading whitespace or '+'. An empty string sets ec. Trailing text
// such as "10ms" leaves ptr short of the end. For example, "65536" as uint16_t fails with
// result_out_of_range, and "-1" fails for any unsigned Integer because from_chars allows no minus
// sign there.
template <typename Integer>
bool ParseInteger(std::string_view text, Integer min, Integer max, Integer* value) {
    Integer parsed{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || parsed < min || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

// Copies into a std::string because stod needs a terminated string. used must cover the whole
// text, so "1.5x" is refused. !(parsed >= min) also refuses NaN, since every comparison with NaN
// is false. stod throws invalid_argument when there are no digits and out_of_range on overflow,
// and both end as false. There is no upper bound.
bool ParseDouble(std::string_view text, double min, double* value) {
    try {
        std::size_t used = 0;
        const double parsed = std::stod(std::string(text), &used);
        if (used != text.size() || !(parsed >= min)) return false;
        *value = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Splits on commas and parses each piece as a port from 0 to 65535. An empty piece, as in "80,,81"
// or a trailing comma, fails ParseInteger and rejects the whole value. Trace for "2100,2200": find
// gives 4, "2100" is parsed, "2100," is dropped, then "2200" has no comma, so the function returns
// true with two ports.
bool ParsePorts(std::string_view text, std::vector<std::uint16_t>* ports) {
    // Clearing first makes a repeated --ports or --tls-ports replace the earlier list rather than
    // append to it.
    ports->clear();
    while (true) {
        const auto comma = text.find(',');
        std::uint16_t port = 0;
        if (!ParseInteger<std::uint16_t>(text.substr(0, comma), 0, 65535, &port)) return false;
        ports->push_back(port);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// Unlike ports, networks accumulate: each repeat of a flag adds to the same list. The
// --metrics-allow list starts as loopback through the ServerOptions initializer, so loopback stays
// allowed. The parser's message goes to ignored, so a failure shows only as the generic bad-value
// error.
bool AddNetworks(std::string_view text, NetworkList* list) {
    std::string ignored;
    const auto networks = NetworkList::Parse(text, &ignored);
    if (networks) list->Add(*networks);
    return networks.has_value();
}

// TLS ports and the certificate they serve come together, and a port is
// plain or TLS, not both.
bool CheckTls(const ServerOptions& options, std::string* error) {
    // Either file on its own counts, so a lone --tls-cert without --tls-ports is also reported.
    const bool files = !options.tls_files.certificate_chain.empty() || !options.tls_files.private_key.empty();
    if (options.http.tls_ports.empty()) {
        if (files) *error = "--tls-cert and --tls-key serve --tls-ports, which is not given";
        return !files;
    }
    // With TLS ports, both files are required; giving only one fails here.
    if (options.tls_files.certificate_chain.empty() || options.tls_files.private_key.empty()) {
        *error = "--tls-ports needs --tls-cert and --tls-key";
        return false;
    }
    for (const std::uint16_t port : options.http.tls_ports) {
        // Port 0 is left out of the overlap check: per the help text it asks for a free port, so 0
        // in both lists is no clash.
        if (port != 0 && std::find(options.http.ports.begin(), options.http.ports.end(), port) != options.http.ports.end()) {
            *error = "port " + std::to_string(port) + " is in both --ports and --tls-ports";
            return false;
        }
    }
    return true;
}

using Setter = std::function<bool(std::string_view, ServerOptions*)>;

// Built once, on the first call, as a function-local static; later calls share the same map.
// std::less<> lets find take the string_view cut from argv without building a std::string. Each
// setter stores into its field and returns false for a value it rejects. The string setters store
// first and then refuse an empty value, and the caller turns that refusal into an error.
const std::map<std::string, Setter, std::less<>>& Flags() {
    static const std::map<std::string, Setter, std::less<>> flags = {
        {"--address", [](std::string_view v, ServerOptions* o) { o->http.address = v; return !v.empty(); }},
        {"--ports", [](std::string_view v, ServerOptions* o) { return ParsePorts(v, &o->http.ports); }},
        {"--tls-ports", [](std::string_view v, ServerOptions* o) { return ParsePorts(v, &o->http.tls_ports); }},
        {"--tls-cert", [](std::string_view v, ServerOptions* o) { o->tls_files.certificate_chain = v; return !v.empty(); }},
        {"--tls-key", [](std::string_view v, ServerOptions* o) { o->tls_files.private_key = v; return !v.empty(); }},
        {"--threads", [](std::string_view v, ServerOptions* o) { return ParseInteger(v, 1u, 256u, &o->http.threads); }},
        {"--data", [](std::string_view v, ServerOptions* o) { o->data_dir = v; return !v.empty(); }},
        {"--keys-db", [](std::string_view v, ServerOptions* o) { o->keys.database_path = v; return !v.empty(); }},
        {"--iso-codes", [](std::string_view v, ServerOptions* o) { o->names.iso_codes_json_dir = v; return !v.empty(); }},
        {"--locale-dir", [](std::string_view v, ServerOptions* o) { o->names.locale_dir = v; return !v.empty(); }},
        {"--daily-quota", [](std::string_view v, ServerOptions* o) {
             // Any uint32_t above zero; a daily quota of 0 is refused.
             return ParseInteger<std::uint32_t>(v, 1, std::numeric_limits<std::uint32_t>::max(), &o->keys.daily_quota); }},
        {"--burst", [](std::string_view v, ServerOptions* o) { return ParseDouble(v, 1, &o->keys.burst); }},
        {"--refill", [](std::string_view v, ServerOptions* o) { return ParseDouble(v, 0.001, &o->keys.refill_per_second); }},
        {"--issues-per-hour", [](std::string_view v, ServerOptions* o) {
             // Each issuance limit (per client, per network, in total) accepts 1 to a million per
             // hour.
             return ParseInteger<std::uint32_t>(v, 1, 1'000'000, &o->keys.issues_per_client_per_hour); }},
        {"--network-issues-per-hour", [](std::string_view v, ServerOptions* o) {
             return ParseInteger<std::uint32_t>(v, 1, 1'000'000, &o->keys.issues_per_network_per_hour); }},
        {"--total-issues-per-hour", [](std::string_view v, ServerOptions* o) {
             return ParseInteger<std::uint32_t>(v, 1, 1'000'000, &o->keys.total_issues_per_hour); }},
        {"--unused-key-days", [](std::string_view v, ServerOptions* o) {
             // Both retention settings run from one day to kMaxDaysKept.
             return ParseInteger<std::uint32_t>(v, 1, kMaxDaysKept, &o->keys.unused_key_days); }},
        {"--usage-days", [](std::string_view v, ServerOptions* o) {
             return ParseInteger<std::uint32_t>(v, 1, kMaxDaysKept, &o->keys.usage_days); }},
        {"--flush-interval-ms", [](std::string_view v, ServerOptions* o) {
             // Parsed into a plain long for the range check, here 10 ms to one hour, then turned
             // into a milliseconds duration.
             long ms = 0;
             if (!ParseInteger<long>(v, 10, 3'600'000, &ms)) return false;
             o->keys.flush_interval = std::chrono::milliseconds(ms);
             return true; }},
        {"--keys-db-timeout-ms", [](std::string_view v, ServerOptions* o) {
             long ms = 0;
             // The upper bound is the count of keys::kLongestStoreTimeout, so this flag follows
             // that constant instead of a number written here.
             if (!ParseInteger<long>(v, 100, keys::kLongestStoreTimeout.count(), &ms)) return false;
             o->keys.store_timeout = std::chrono::milliseconds(ms);
             return true; }},
        {"--max-held-keys", [](std::string_view v, ServerOptions* o) {
             // The lower bound is keys::kMinHeldKeys, not 1.
             return ParseInteger<std::size_t>(v, keys::kMinHeldKeys, 100'000'000, &o->keys.max_held_keys); }},
        {"--header-timeout-ms", [](std::string_view v, ServerOptions* o) {
             long ms = 0;
             if (!ParseInteger<long>(v, 10, 3'600'000, &ms)) return false;
             o->http.header_timeout = std::chrono::milliseconds(ms);
             return true; }},
        {"--keepalive-timeout-ms", [](std::string_view v, ServerOptions* o) {
             long ms = 0;
             if (!ParseInteger<long>(v, 10, 3'600'000, &ms)) return false;
             o->http.keepalive_timeout = std::chrono::milliseconds(ms);
             return true; }},
        {"--keepalive-requests", [](std::string_view v, ServerOptions* o) {
             // Integer is deduced from the 1u bounds and the field pointer together, so the field
             // must be unsigned int for this to compile, as with --threads.
             return ParseInteger(v, 1u, 1'000'000u, &o->http.keepalive_requests); }},
        {"--max-connections", [](std::string_view v, ServerOptions* o) {
             return ParseInteger<std::size_t>(v, 1, 1'000'000, &o->http.max_connections); }},
        {"--max-connections-per-client", [](std::string_view v, ServerOptions* o) {
             return ParseInteger<std::size_t>(v, 1, 1'000'000, &o->http.max_connections_per_client); }},
        {"--access-log", [](std::string_view v, ServerOptions* o) { o->access_log = v; return !v.empty(); }},
        {"--access-log-format", [](std::string_view v, ServerOptions* o) {
             // Only the two exact lowercase words are accepted; "JSON" or any other spelling is a
             // bad value.
             if (v != "combined" && v != "json") return false;
             o->access_log_format = v == "json" ? ops::AccessLogFormat::kJson : ops::AccessLogFormat::kCombined;
             return true; }},
        {"--metrics-allow", [](std::string_view v, ServerOptions* o) { return AddNetworks(v, &o->metrics_allowed); }},
        {"--trusted-proxies", [](std::string_view v, ServerOptions* o) { return AddNetworks(v, &o->http.proxies.trusted); }},
        {"--trusted-proxy-header", [](std::string_view v, ServerOptions* o) {
             // A name ParseForwardingHeader does not recognize yields no value, and the field is
             // then left as it was.
             const auto header = ParseForwardingHeader(v);
             if (header) o->http.proxies.header = *header;
             return header.has_value(); }},
        {"--proxy-protocol", [](std::string_view v, ServerOptions* o) {
             return AddNetworks(v, &o->http.proxies.proxy_protocol); }},
        {"--check-data", [](std::string_view v, ServerOptions* o) { o->check_data_dir = v; return !v.empty(); }},
        {"--public-name", [](std::string_view v, ServerOptions* o) {
             // The error text from Add is discarded; only its success decides whether the value is
             // accepted.
             std::string ignored;
             return o->public_names.Add(v, &ignored); }},
    };
    return flags;
}

}  // namespace

// The loop stops at the first help, version or error, in argument order. A --help placed before a
// bad flag wins, and one placed after it is never reached. A repeated scalar flag keeps its last
// value.
ParseOutcome ParseServerOptions(int argc, const char* const* argv, ServerOptions* options, std::string* error) {
    options->http.ports.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));
    // hardware_concurrency returns 0 when the core count is unknown; std::max keeps at least one
    // event loop.
    options->http.threads = std::max(1u, std::thread::hardware_concurrency());
    options->keys.database_path = keys::kDefaultKeyStore;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // These are compared before the '=' split, so "--help=x" is cut to "--help" below and
        // reported as an unknown option.
        if (arg == "--help" || arg == "-h") return ParseOutcome::kHelp;
        if (arg == "--version") return ParseOutcome::kVersion;
        std::string_view value;
        bool has_value = false;
        // Only the first '=' splits, so "--public-name=a=b" gives the value "a=b". "--data=" gives
        // an empty value that still counts as given, and its setter then refuses it.
        if (const auto equals = arg.find('='); equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            has_value = true;
        }
        const auto flag = Flags().find(arg);
        if (flag == Flags().end()) {
            *error = "unknown option " + std::string(arg);
            return ParseOutcome::kError;
        }
        // Without '=', the next argument is always taken as the value, even if it begins with
        // "--": "--data --ports" stores "--ports" as the data directory.
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = std::string(arg) + " needs a value";
                return ParseOutcome::kError;
            }
            value = argv[++i];
        }
        if (!flag->second(value, options)) {
            *error = "bad value for " + std::string(arg) + ": " + std::string(value);
            return ParseOutcome::kError;
        }
    }
    // kRun is returned only when every flag parsed and the TLS flags agree; a CheckTls failure
    // leaves its message in *error.
    return CheckTls(*options, error) ? ParseOutcome::kRun : ParseOutcome::kError;
}

std::string HelpText() {
    // A raw string, so quotes and "<br>" print as written. Its defaults and ranges are plain text,
    // not read from the constants above, so a changed default must also be changed here.
    return R"(Usage: corvane-server [OPTION]...
The Corvane lookup service: where an IP address is located, over HTTP.

  GET  /getip?ip=ADDR[,ADDR...]&key=KEY   location of each address (GBK text, "<br>" between lines);
                                         an empty ip answers for the caller's own address
  GET  /getip?…&format=json              the same as JSON (also for "Accept: application/json")
  GET  /key                              the key page (HTML)
  POST /key                              issues a key (with "Accept: text/plain": the key alone)
  GET  /healthz                          200 "ok" while the process serves
  GET  /readyz                           200 when the data and the key store answer, else 503 and why
  GET  /metrics                          counters in the Prometheus text format (allowed networks only)

Listening:
  --address ADDR                  address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)
  --ports P1,P2,...               ports to listen on (default 2100,2200,2300,2400,2500; 0 picks a free one)
  --threads N                     event loops, one thread each (default: one per core)
  --tls-ports P1,P2,...           ports to listen on with TLS (HTTPS; default none)
  --tls-cert FILE                 the TLS ports' certificate chain (PEM: the certificate, then
                                  its intermediates)
  --tls-key FILE                  its private key (PEM); both files are read again on SIGHUP

Data:
  --data DIR                      location data from scripts/fetch-data.sh (default data);
                                  send SIGHUP to load new files without a restart
  --iso-codes DIR                 iso-codes JSON files (default /usr/share/iso-codes/json)
  --locale-dir DIR                translations, DIR/zh_CN/LC_MESSAGES/iso_3166-*.mo (default /usr/share/locale)
  --check-data DIR                load the location data in DIR, report what it holds and exit
                                  (0 when it loads, 1 when not); serves nothing

Access keys:
  --keys-db PATH                  SQLite key store (default var/keys.sqlite; its folder is created)
  --keys-db postgresql://USER@HOST:PORT/DB
                                  PostgreSQL key store, shared by any number of instances
                                  (any libpq URI, also postgres://; password from the URI,
                                  PGPASSWORD, PGPASSFILE or ~/.pgpass)
  --keys-db-timeout-ms N          PostgreSQL: the longest a request waits for the store before a
                                  503, and the session's statement and idle-in-transaction
                                  timeouts (lock waits: a tenth); 100 to 10000 (default 5000)
  --daily-quota N                 lookups per key per UTC day (default 1000)
  --burst N                       lookups a key may make at once (default 20)
  --refill N                      lookups per second a key regains after a burst (default 10)
  --issues-per-hour N             keys one client address (IPv6: /64) may obtain per hour (default 10)
  --network-issues-per-hour N     keys one network (IPv4 /24, IPv6 /48) may obtain per hour (default 50)
  --total-issues-per-hour N       keys issued per hour in all, by all instances of the store (default 2000)
  --unused-key-days N             a key neither issued nor used for N days is deleted (default 90)
  --usage-days N                  days of usage kept (default 30; today's and each key's last
                                  day of use are always kept)
  --flush-interval-ms N           how often counted usage is written to the store (default 1000)
  --max-held-keys N               keys held in memory at once, at least 64 (default 100000); keys
                                  unused for 5 minutes leave memory, and beyond N the longest idle do

Limits:
  --header-timeout-ms N           time allowed to send a request head, and a TLS handshake
                                  (default 10000)
  --keepalive-timeout-ms N        idle time before a kept-alive connection is closed (default 30000)
  --keepalive-requests N          requests per kept-alive connection (default 1000)
  --max-connections N             open connections in all (default 10000)
  --max-connections-per-client N  open connections per client address (default 256); a trusted
                                  proxy's own connections are not held to it

Behind a proxy or balancer (none by default; the client is then the connection's peer):
  --trusted-proxies NET,NET,...   proxies whose header (below) names the client: the right-most
                                  address in it not itself a trusted proxy; from any other peer
                                  the header is ignored
  --trusted-proxy-header NAME     the header those proxies set: X-Forwarded-For (default),
                                  Forwarded (RFC 7239) or X-Real-IP; the others are never read,
                                  as a proxy passes on a client's own copies of them
  --proxy-protocol NET,NET,...    peers whose connections must begin with a PROXY protocol header
                                  (version 1 or 2, e.g. HAProxy's send-proxy-v2), whose address
                                  is the client's; without a valid one the connection is closed

Operations:
  --access-log PATH               one line per request to PATH ("-": standard output; default none)
  --access-log-format FORMAT      combined (Combined Log Format and the seconds taken, default) or json
  --metrics-allow NET,NET,...     networks besides loopback that may read /metrics (e.g. 10.0.0.0/8)
  --public-name NAME,NAME,...     host names (or addresses) browsers reach the service by; POST /key
                                  from a page of any other name is refused (default: the listening
                                  address, each of the host's addresses for 0.0.0.0 or ::, and localhost)

  -h, --help                      show this help
      --version                   show the version and the commit it was built from

Signals: SIGTERM and SIGINT stop the server cleanly; SIGHUP reloads the data and
the TLS certificate and reopens the access log.
Fixed limits: request line 8 KiB (414), request head 16 KiB or 100 fields (431),
request body 4 KiB (413), methods GET, HEAD and POST (405), listen backlog 1024.
)";
}

}  // namespace corvane::server
