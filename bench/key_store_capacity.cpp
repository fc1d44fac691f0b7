// How much of one PostgreSQL the shared key store takes: instances simulated
// by key services in one process (no HTTP), each with its own connections,
// answer lookups at a set total rate spread evenly over the active keys. For
// each number of keys and instances it prints the store statements per 1,000
// lookups (pg_stat_statements), the time PostgreSQL spent executing them, and
// the CPU time of the whole PostgreSQL server (postmaster and backends, from
// /proc) per 1,000 lookups, from which the lookups/s one server could carry.
//
// Run beside a throwaway cluster: bench/key_store_capacity.sh.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <dirent.h>

#include "keys/key_format.h"
#include "keys/key_hash.h"
#include "keys/key_service.h"

namespace {

using namespace corvane::keys;
using Clock = std::chrono::steady_clock;

// An empty URI, so libpq takes the host, database and user from the environment (PGHOST and the
// rest) set by the wrapper script.
constexpr const char* kUri = "postgresql://";
// Lookups run this long before the statistics are reset, so that keys are loaded and connections
// opened before measuring starts.
constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr std::uint32_t kNoQuota = 2'000'000'000;  // the quota never refuses here
// The asked-for rate is split evenly across this many driver threads.
constexpr int kDrivers = 2;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "key_store_capacity: %s\n", what.c_str());
    std::exit(1);
}

struct Connection {
    // An empty conninfo string makes libpq connect with environment variables and defaults, the
    // same server the services reach through kUri.
    PGconn* connection = PQconnectdb("");
    Connection() {
        if (PQstatus(connection) != CONNECTION_OK) Fail(PQerrorMessage(connection));
    }
    ~Connection() { PQfinish(connection); }
    // The first row of the result, each column as text.
    std::vector<std::string> Row(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                        values.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Fail(sql + ": " + PQresultErrorMessage(result));
        std::vector<std::string> row;
        if (PQntuples(result) > 0)
            for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, 0, c));
        PQclear(result);
        return row;
    }
};

// Lowercase hex, high nibble first, two characters a byte; for example, 0x3c becomes "3c". This is
// the form decode(h, 'hex') expects in main.
std::string Hex(const KeyHash& hash) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : hash) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// CPU seconds of the PostgreSQL server: the postmaster, the children it
// reaped, and the backends alive now.
double ServerCpuSeconds(pid_t postmaster) {
    // The times in /proc/<pid>/stat are in clock ticks, and this converts them to seconds.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* entry = readdir(proc.get())) {
        // Entries in /proc that are not numbers parse as 0 and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), {});
        // The command name sits in parentheses and may itself contain spaces or ')'. Fields are
        // therefore read after the last ')', and the two characters ") " are skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        // Only the postmaster and its direct children count; every other process on the machine is
        // ignored.
        if (pid != postmaster && ppid != postmaster) continue;
        std::string skip;
        for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp … cmajflt
        double utime = 0, stime = 0, cutime = 0, cstime = 0;
        fields >> utime >> stime >> cutime >> cstime;
        // cutime and cstime hold the time of children already waited for. A backend that exits
        // between two samples still shows up, through the postmaster's child time.
        total += (utime + stime + cutime + cstime) / tick;
    }
    return total;
}

// Totals for the measured window only: answered lookups, wall seconds, lookups answered with
// another status, statement calls by kind, PostgreSQL execution time and server CPU.
struct Figures {
    double lookups = 0, seconds = 0, unavailable = 0;
    std::map<std::string, double> calls;  // by statement kind
    double statements = 0, exec_ms = 0, cpu_s = 0;
};

// Sorts a statement into a kind by matching its text against the quota table's INSERT and UPDATE
// forms.
std::string Kind(const std::string& query) {
    if (query.find("INSERT INTO corvane_quota") != std::string::npos) return "lease";
    if (query.find("UPDATE corvane_quota") != std::string::npos) return "settle";
    return "other";  // a key's first look-up (is it there?), transactions, probes
}

// One measurement. The quota table is emptied so each run starts without stored quota rows, then
// `instances` services are opened, each with its own connections, and driven at `rate` for
// `duration` after the warm-up.
Figures Run(Connection& admin, pid_t postmaster, const std::vector<std::string>& keys, int instances,
            double rate, std::chrono::seconds duration) {
    admin.Row("TRUNCATE corvane_quota");
    KeyServiceOptions options;
    options.database_path = kUri;
    options.daily_quota = kNoQuota;
    options.burst = 1e9;
    options.refill_per_second = 1e9;
    // Raised to at least the number of active keys and never lowered below its default.
    options.max_held_keys = std::max<std::size_t>(options.max_held_keys, keys.size());
    std::vector<std::unique_ptr<KeyService>> services;
    for (int i = 0; i < instances; ++i) {
        std::string error;
        auto service = KeyService::Open(options, &error);
        if (!service) Fail(error);
        services.push_back(std::move(service));
    }

    std::atomic<std::uint64_t> answered{0}, unavailable{0};
    std::atomic<bool> stop{false};
    // Each driver makes its share of the lookups in 1 ms ticks, to a random
    // instance and key; what memory cannot answer waits on the store's workers.
    auto drive = [&](unsigned seed) {
        std::mt19937_64 random(seed);
        // For example, 20,000 lookups/s across 2 drivers gives 10 lookups per 1 ms tick.
        const double per_tick = rate / kDrivers / 1000.0;
        // Fractional lookups carry over between ticks. At 0.75 per tick, 3 ticks in 4 make one
        // lookup each.
        double owed = 0;
        auto tick = Clock::now();
        while (!stop) {
            // The schedule advances from its own last deadline, not from the current time, so a
            // late wake-up is caught up on the following ticks.
            tick += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tick);
            for (owed += per_tick; owed >= 1; owed -= 1) {
                KeyService& service = *services[random() % services.size()];
                const std::string& key = keys[random() % keys.size()];
                // An answer with kOk counts as answered, and any other status counts as
                // unavailable. The same callback serves both immediate and later answers.
                const auto count = [&](const KeyUse& use) {
                    (use.status == KeyStatus::kOk ? answered : unavailable)++;
                };
                if (auto use = service.TryUse(key)) count(*use);
                else service.UseLater(key, 1, "", count);
            }
        }
    };
    std::vector<std::thread> drivers;
    // Each driver gets a fixed, distinct seed, so the spread over instances and keys repeats from
    // one run to the next.
    for (int d = 0; d < kDrivers; ++d) drivers.emplace_back(drive, 17 + d);

    std::this_thread::sleep_for(kWarmUp);
    // Statistics are reset only after the warm-up, so the statement counts cover just the measured
    // window.
    admin.Row("SELECT pg_stat_statements_reset()");
    const double cpu_before = ServerCpuSeconds(postmaster);
    // The counters are snapshotted here and subtracted below, so lookups answered during the
    // warm-up do not count.
    const std::uint64_t answered_before = answered, unavailable_before = unavailable;
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    Figures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.lookups = static_cast<double>(answered - answered_before);
    figures.unavailable = static_cast<double>(unavailable - unavailable_before);
    figures.cpu_s = ServerCpuSeconds(postmaster) - cpu_before;
    // The drivers stop only after the figures are taken, so the join time is left out of the
    // measurement.
    stop = true;
    for (auto& driver : drivers) driver.join();

    // Limited to the current database, so statements that other databases run on the same server
    // are not counted.
    PGresult* result = PQexec(admin.connection,
                              "SELECT query, calls, total_exec_time FROM pg_stat_statements "
                              "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())");
    if (PQresultStatus(result) != PGRES_TUPLES_OK) Fail(PQresultErrorMessage(result));
    for (int r = 0; r < PQntuples(result); ++r) {
        const std::string query = PQgetvalue(result, r, 0);
        // Leaves out the reset and this query itself, whose text names pg_stat_statements.
        if (query.find("pg_stat_statements") != std::string::npos) continue;
        const double calls = std::atof(PQgetvalue(result, r, 1));
        figures.calls[Kind(query)] += calls;
        figures.statements += calls;
        figures.exec_ms += std::atof(PQgetvalue(result, r, 2));
    }
    PQclear(result);
    // The services are destroyed before returning, so one run's instances and connections do not
    // carry into the next.
    services.clear();
    return figures;
}

// Splits comma-separated numbers; for example, "1,10,100000" gives {1, 10, 100000}. An item that
// is not a number becomes 0.
std::vector<long> List(const char* text) {
    std::vector<long> values;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) values.push_back(std::atol(item.c_str()));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const char* key_counts = "1,10,100000";
    const char* instance_counts = "2,4,8,16";
    double rate = 20000;
    long seconds = 10;
    // Flags are read in pairs, so a trailing flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--keys") key_counts = argv[i + 1];
        else if (flag == "--instances") instance_counts = argv[i + 1];
        else if (flag == "--rate") rate = std::atof(argv[i + 1]);
        else if (flag == "--seconds") seconds = std::atol(argv[i + 1]);
        else Fail("unknown flag " + flag + " (--keys N,N --instances N,N --rate LOOKUPS_PER_S --seconds S)");
    }
    if (!std::getenv("PGHOST")) Fail("no PGHOST: run bench/key_store_capacity.sh");

    Connection admin;
    admin.Row("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    // The first line of postmaster.pid in the server's data directory is the postmaster's process
    // ID, which is read here.
    std::ifstream pid_file(admin.Row("SHOW data_directory").at(0) + "/postmaster.pid");
    pid_t postmaster = 0;
    pid_file >> postmaster;
    if (postmaster <= 0) Fail("cannot read the server's postmaster.pid");
    {
        // The service opened here is destroyed at the end of the block; it is opened only so that
        // its tables exist before keys are inserted.
        std::string error;  // the schema, created by the first service
        KeyServiceOptions options;
        options.database_path = kUri;
        if (!KeyService::Open(options, &error)) Fail(error);
    }

    // Keys are generated once, for the largest count asked for. Each smaller count uses the
    // leading part of the same list.
    long most_keys = 0;
    for (long n : List(key_counts)) most_keys = std::max(most_keys, n);
    std::vector<std::string> keys;
    // The hashes are built as one PostgreSQL array literal such as "{ab..,cd..}". That single text
    // parameter is unnested and decoded, so all keys go in with one INSERT.
    std::string hashes = "{";
    for (long i = 0; i < most_keys; ++i) {
        auto key = GenerateKey();
        if (!key) Fail("no randomness");
        if (i > 0) hashes += ',';
        hashes += Hex(HashKey(*key));
        keys.push_back(std::move(*key));
    }
    hashes += "}";
    admin.Row("INSERT INTO corvane_keys (hash, issued_at_ms, client, network) "
              "SELECT decode(h, 'hex'), (extract(epoch from now()) * 1000)::bigint, 'bench', 'bench' "
              "FROM unnest($1::text[]) h",
              {hashes});

    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("%.0f lookups/s asked, %ld s measured after %lld s, flush every 1 s; PostgreSQL on %ld cores\n",
                rate, seconds, static_cast<long long>(kWarmUp.count()), cores);
    std::printf("%8s %5s %10s | %8s %7s %7s %7s | %9s %9s | %12s\n", "keys", "inst", "lookups/s", "stmts",
                "lease", "settle", "other", "exec ms", "cpu ms", "lookups/s");
    std::printf("%8s %5s %10s | %32s | %19s | %12s\n", "", "", "answered", "statements per 1,000 lookups",
                "PG per 1,000 lookups", "per PG core");
    for (long key_count : List(key_counts)) {
        // The first key_count keys are the active ones; key_count never exceeds the list, because
        // the list was sized to the largest count.
        const std::vector<std::string> active(keys.begin(), keys.begin() + key_count);
        for (long instances : List(instance_counts)) {
            Figures f = Run(admin, postmaster, active, static_cast<int>(instances), rate,
                                  std::chrono::seconds(seconds));
            // Scales totals to per 1,000 lookups. With 200,000 lookups, per is 0.005, so 150,000
            // statements read as 750.
            const double per = f.lookups > 0 ? 1000.0 / f.lookups : 0;
            const double cpu_ms = f.cpu_s * 1000 * per;
            std::printf("%8ld %5ld %10.0f | %8.1f %7.1f %7.1f %7.1f | %9.2f %9.2f | %12.0f%s\n", key_count,
                        instances, f.lookups / f.seconds, f.statements * per, f.calls["lease"] * per,
                        f.calls["settle"] * per, f.calls["other"] * per, f.exec_ms * per, cpu_ms,
                        cpu_ms > 0 ? 1e6 / cpu_ms : 0,
                        f.unavailable > 0 ? ("  (" + std::to_string(static_cast<long>(f.unavailable)) +
                                             " unavailable)").c_str()
                                          : "");
            // Flushed after each row so that results appear while later, long runs are still
            // going.
            std::fflush(stdout);
        }
    }
    return 0;
}
