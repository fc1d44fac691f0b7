// corvane-server: the lookup service.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "http/gbk.h"
#include "http/http_server.h"
#include "http/tls_context.h"
#include "keys/key_service.h"
#include "keys/key_store.h"
#include "geo/location_data.h"
#include "geo/region_names.h"
#include "data_reloader.h"
#include "ops/access_log.h"
#include "ops/build_info.h"
#include "ops/metrics.h"
#include "ops/ops_observer.h"
#include "router.h"
#include "server_options.h"

namespace {

using namespace corvane::server;

constexpr const char* kFetchDataHint = "scripts/fetch-data.sh fetches the data";

// Each connection holds a descriptor: take all the process may have.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Loads the data and tells the counters when it was built and how long it took.
std::shared_ptr<const LocationData> LoadData(const std::string& data_dir, ops::Metrics& metrics,
                                             std::string* error) {
    const auto started = std::chrono::steady_clock::now();
    auto data = LocationData::Load(data_dir, error);
    if (!data) return nullptr;
    metrics.DataLoaded(data->BuildTime(), std::chrono::steady_clock::now() - started);
    if (const std::string note = data->asn.RepairNote(); !note.empty()) {
        std::fprintf(stderr, "corvane-server: %s: %s\n", data_dir.c_str(), note.c_str());
    }
    return data;
}

// --check-data: whether the data in the folder loads, without serving it.
int CheckData(const std::string& data_dir) {
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    const auto data = LocationData::Load(data_dir, &error);
    if (!data) {
        std::fprintf(stderr, "corvane-server: %s: %s\n", data_dir.c_str(), error.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("corvane-server: %s loads: city data built %s, %zu ASN ranges, %.2f s\n", data_dir.c_str(),
                data->city_date.c_str(), data->asn.size(), seconds);
    if (const std::string note = data->asn.RepairNote(); !note.empty()) std::printf("corvane-server: %s\n", note.c_str());
    return 0;
}

// From SIGTERM to exit, whatever the key store does: requests in flight and
// the store's work end by this less the final settlement's share, the final
// settlement by this. The unit's TimeoutStopSec (dist/systemd) is longer.
constexpr std::chrono::seconds kStopBudget{13};

// A certificate renewed on disk is served from the next connection on; one
// that cannot be served leaves the old one in place.
void ReloadTls(TlsContext& tls) {
    std::string note, error;
    if (tls.Reload(&note, &error)) {
        std::fprintf(stderr, "corvane-server: TLS reloaded: %s\n", note.c_str());
    } else {
        std::fprintf(stderr, "corvane-server: TLS certificate not reloaded: %s; still serving the old one\n",
                     error.c_str());
    }
}

// Waits for SIGTERM, SIGINT and SIGHUP on its own thread (they are blocked in
// every other thread); a data reload runs on a thread of its own.
void HandleSignals(const sigset_t& signals, HttpServer& server, DataReloader& reloader, ops::AccessLog* access_log,
                   corvane::keys::KeyService& keys, TlsContext* tls) {
    while (true) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGHUP) {
            std::string error;
            if (access_log != nullptr && !access_log->Reopen(&error)) {
                std::fprintf(stderr, "corvane-server: %s; still writing to the old file\n", error.c_str());
            }
            if (tls != nullptr) ReloadTls(*tls);
            reloader.Start();
            continue;
        }
        std::fprintf(stderr, "corvane-server: stopping\n");
        keys.StopBy(std::chrono::steady_clock::now() + kStopBudget);
        server.Stop();
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    std::string error;
    switch (ParseServerOptions(argc, argv, &options, &error)) {
        case ParseOutcome::kHelp:
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        case ParseOutcome::kVersion:
            std::fputs(ops::VersionText("corvane-server").c_str(), stdout);
            return 0;
        case ParseOutcome::kError:
            std::fprintf(stderr, "corvane-server: %s (see --help)\n", error.c_str());
            return 2;
        case ParseOutcome::kRun:
            break;
    }
    if (!options.check_data_dir.empty()) return CheckData(options.check_data_dir);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    // Before anything slow: a certificate that cannot be served ends the start at once.
    std::unique_ptr<TlsContext> tls;
    if (!options.http.tls_ports.empty()) {
        std::string note;
        tls = TlsContext::Load(options.tls_files, &note, &error);
        if (!tls) {
            std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "corvane-server: TLS %s\n", note.c_str());
        options.http.tls = tls.get();
    }

    std::unique_ptr<ops::AccessLog> access_log;
    if (!options.access_log.empty()) {
        access_log = ops::AccessLog::Open(options.access_log, options.access_log_format, &error);
        if (!access_log) {
            std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
            return 1;
        }
    }
    auto names = RegionNames::Load(options.names, &error);
    if (!names) {
        std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
        return 1;
    }
    Utf8ToGbk("");  // builds the conversion table now rather than in the first reply
    ops::Metrics metrics;
    // Data that is not there fails the start before the key store is
    // created (in a folder that was never meant to hold one).
    if (!LocationData::FilesPresent(options.data_dir, &error)) {
        std::fprintf(stderr, "corvane-server: %s (%s)\n", error.c_str(), kFetchDataHint);
        return 1;
    }
    auto keys = corvane::keys::KeyService::Open(options.keys, &error);
    if (!keys) {
        // A PostgreSQL error names its host itself, and the URI may hold a password.
        if (corvane::keys::IsPostgresLocation(options.keys.database_path)) {
            std::fprintf(stderr, "corvane-server: key store: %s\n", error.c_str());
        } else {
            std::fprintf(stderr, "corvane-server: key store %s: %s\n", options.keys.database_path.c_str(),
                         error.c_str());
        }
        return 1;
    }
    // After the key store: a store that cannot open fails at once, not after the data load.
    auto data = LoadData(options.data_dir, metrics, &error);
    if (!data) {
        std::fprintf(stderr, "corvane-server: %s (%s)\n", error.c_str(), kFetchDataHint);
        return 1;
    }
    LocationStore store(std::move(data));

    const KeyPageFacts facts{options.keys.daily_quota, options.keys.refill_per_second};
    std::vector<ops::ReadinessCheck> readiness = {
        {"data", [&store](std::string* reason) {
             if (store.Current()) return true;
             *reason = "no location data loaded";
             return false;
         }},
        // From memory: whether the store answered the last time it was asked
        // (the service asks every connection every second, traffic or not).
        {"key store", [&keys](std::string* reason) {
             if (keys->StoreReachable()) return true;
             *reason = "the store did not answer the last time it was asked, or is slow to";
             return false;
         }},
    };
    metrics.WatchKeysHeld([&keys] { return keys->KeysHeld(); });
    metrics.WatchKeyStoreRefusals([&keys] {
        const corvane::keys::StoreRefusals refusals = keys->Refusals();
        return ops::Metrics::KeyStoreRefusals{refusals.queue_full, refusals.timed_out};
    });
    if (access_log) metrics.WatchAccessLogDropped([log = access_log.get()] { return log->Dropped(); });
    metrics.WatchKeyChanges([&keys] { return keys->ChangesApplied(); });
    PublicNames public_names = options.public_names.empty() ? PublicNames::ForListenAddress(options.http.address)
                                                            : options.public_names;
    const Router router(*keys, store, *names, facts, {metrics, options.metrics_allowed, std::move(readiness)},
                        std::move(public_names));
    ops::OpsObserver observer(metrics, access_log.get());
    auto server = std::make_unique<HttpServer>(options.http, router, &observer);
    if (!server->Listen(&error)) {
        std::fprintf(stderr, "corvane-server: %s\n", error.c_str());
        return 1;
    }
    for (const BoundPort& port : server->Ports()) {
        std::printf("corvane-server: listening on %s://%s:%u\n", port.tls ? "https" : "http", port.address.c_str(),
                    unsigned(port.port));
    }
    std::printf("corvane-server: ready (%u threads)\n", options.http.threads);
    std::fflush(stdout);

    // Each event loop holds the set it answers from: told of a new one at
    // once, an idle loop lets go of the old set now rather than at its next lookup.
    DataReloader reloader(store, options.data_dir, &metrics, [&server = *server, &store] {
        server.PostToEachLoop([&store] { store.ForThisThread(); });
    });
    std::thread signal_thread(HandleSignals, std::cref(signals), std::ref(*server), std::ref(reloader),
                              access_log.get(), std::ref(*keys), tls.get());
    server->Run();
    signal_thread.join();
    // A reload still under way would tell the server of its data: it is
    // abandoned before the server goes.
    reloader.Abandon();
    // Look-ups still waiting for the key store answer into the router and the
    // stopped loops: the service finishes them while both still exist. Then
    // the server goes, and with it the replies it never sent, whose lookups
    // go back to their keys; last the service settles and hands leases back.
    keys->FinishLookups();
    server.reset();
    keys.reset();
    return 0;
}
