#include "keys/key_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <deque>
#include <set>
#include <tuple>
#include <thread>

#include "keys/answer_deadlines.h"
#include "keys/change_watcher.h"
#include "keys/issuance_client.h"
#include "keys/checked_key.h"
#include "keys/key_format.h"
#include "keys/key_hash.h"
#include "keys/lease_table.h"
#include "keys/lookup_guard.h"
#include "keys/postgres_key_store.h"
#include "keys/sqlite_key_store.h"
#include "keys/store_pruner.h"
#include "keys/store_workers.h"

namespace corvane::keys {
namespace {

constexpr std::chrono::hours kIssueWindow{1};
// How far ahead of the clock an issuance may be stamped and still count:
// enough for instances of one store whose clocks differ a little, and not
// so far that a clock that was wrong (a typo in a date) and is put right
// holds issuance up until real time catches up with it.
constexpr std::chrono::minutes kIssuedAheadHonoured{5};
// Lookup workers (each with its own connection) on a shared store: a slow
// lease of one key does not hold up another's.
constexpr std::size_t kPostgresWorkers = 2;
// Look-ups waiting for a worker; beyond this the store is too slow to wait for.
constexpr std::size_t kMaxQueuedLookups = 4096;
// Issuances waiting for theirs: each is a synced commit under one lock.
constexpr std::size_t kMaxQueuedIssues = 256;
// Leases taken for one request before it is answered with what there is
// (other requests may spend a fresh lease before this one counts).
constexpr int kLeaseRounds = 8;
// One key per shard of the lease table.
static_assert(kMinHeldKeys == LeaseTable::kShards);
// A key whose lease the store failed is answered from memory this long.
constexpr std::chrono::seconds kKeyHoldOff{1};
// How often every store connection is asked whether it answers.
constexpr std::chrono::seconds kProbeEvery{1};
// A call running this long makes the instance not ready.
constexpr std::chrono::seconds kStalled{3};
// The final settlement's part of the stop (see StopBy).
constexpr std::chrono::seconds kFinalSettlementShare{3};
// A batch in doubt is sent again for at most this long (the store keeps batch names a day).
constexpr std::chrono::hours kInDoubtHorizon{1};

std::int64_t MillisecondsSinceEpoch(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Refuses limits under which no lookup could ever pass or a bucket never refills.
bool ValidateOptions(const KeyServiceOptions& options, std::string* error) {
    if (!std::isfinite(options.burst) || options.burst < 1) {
        *error = "the burst must be at least 1";
    } else if (!std::isfinite(options.refill_per_second) || options.refill_per_second <= 0) {
        *error = "the refill rate must be above 0";
    } else if (options.max_held_keys < kMinHeldKeys) {
        *error = "the key memory must hold at least " + std::to_string(kMinHeldKeys) + " keys";
    } else if (options.store_timeout < std::chrono::milliseconds(100) || options.store_timeout > kLongestStoreTimeout) {
        *error = "the key store's timeout must be from 100 ms to " + std::to_string(kLongestStoreTimeout.count()) + " ms";
    } else if (options.flush_interval <= std::chrono::milliseconds::zero()) {
        *error = "the flush interval must be above 0";
    } else if (options.issues_per_client_per_hour < 1 || options.issues_per_network_per_hour < 1 ||
               options.total_issues_per_hour < 1) {
        *error = "the issuance limits must be at least 1";
    } else if (options.unused_key_days < 1 || options.usage_days < 1) {
        *error = "keys and usage must be kept at least a day";
    } else if (!options.now || !options.steady) {
        *error = "no clock";
    } else {
        return true;
    }
    return false;
}

// The connections of the workers that lease and settle, and of the one that
// issues: issuance waits on a synced commit (and, on SQLite, may wait for the
// file's write lock), so it has a connection and a thread of its own, and
// lookups and the settlement every flush interval never queue behind it.
// The change log has a connection of its own too: on PostgreSQL it listens,
// and it is read from the log's latest entry when the service opened on.
struct StoreConnections {
    std::vector<std::unique_ptr<KeyStore>> lookups;
    std::vector<std::unique_ptr<KeyStore>> issuance;
    std::unique_ptr<KeyStore> changes;
    std::int64_t latest_change = 0;
};

std::optional<StoreConnections> Connect(std::unique_ptr<KeyStore> first, std::string* error) {
    StoreConnections connections;
    // A private store counts leases in its connection's memory: one lookup worker.
    const std::size_t lookup_workers = first->Shared() ? kPostgresWorkers : 1;
    connections.lookups.push_back(std::move(first));
    while (connections.lookups.size() < lookup_workers) {
        auto store = connections.lookups.front()->OpenAnother(error);
        if (!store) return std::nullopt;
        connections.lookups.push_back(std::move(store));
    }
    auto issuer = connections.lookups.front()->OpenAnother(error);
    if (!issuer) return std::nullopt;
    connections.issuance.push_back(std::move(issuer));
    // Read before any key is: a change after it is applied to the keys loaded since.
    connections.changes = connections.lookups.front()->OpenAnother(error);
    if (!connections.changes || !connections.changes->LatestChange(&connections.latest_change, error)) {
        return std::nullopt;
    }
    return connections;
}

class StoreKeyService final : public KeyService {
    using SteadyClock = std::chrono::steady_clock;

public:
    StoreKeyService(const KeyServiceOptions& options, StoreConnections stores, const InstanceId& instance)
        : options_(options),
          instance_(instance),
          table_({options.daily_quota, options.burst, options.refill_per_second, stores.lookups.front()->Shared(),
                  options.max_held_keys}),
          deadlines_(options.store_timeout),
          first_store_(stores.lookups.front().get()),
          workers_(std::move(stores.lookups)),
          issuers_(std::move(stores.issuance)),
          pruner_(std::make_unique<StorePruner>(workers_, options)),
          watcher_(std::make_unique<ChangeWatcher>(std::move(stores.changes), stores.latest_change,
                                                   [this](const std::vector<KeyChange>& changes) { Apply(changes); })) {
        flusher_ = std::thread([this] { RunFlusher(); });
    }

    ~StoreKeyService() override {
        watcher_.reset();
        pruner_.reset();
        {
            std::lock_guard lock(flusher_mutex_);
            stopping_ = true;
        }
        flusher_wake_.notify_all();
        flusher_.join();
        // Leases still being fetched land first; then everything goes back,
        // within the final settlement's share of the stop.
        workers_.Drain();
        first_store_->FinishBy(SteadyClock::time_point(SteadyClock::duration(final_deadline_.load())));
        workers_.Run([this](KeyStore& store) { Settle(store, true); });
        ReportUnsettled();
    }

    std::optional<KeyUse> TryUse(std::string_view key, std::uint32_t wanted) override {
        if (key.empty()) return KeyUse{KeyStatus::kMissing};
        const auto checked = CheckKey(key);
        if (!checked) return KeyUse{KeyStatus::kUnknown};
        const KeyHash& hash = *checked;
        auto use = CountFromMemory(hash, wanted, false);
        if (!use && guard_.KnownMissing(hash, Steady())) return KeyUse{KeyStatus::kUnknown};
        return use;
    }

    void UseLater(std::string_view key, std::uint32_t wanted, std::string_view client,
                  std::function<void(KeyUse)> done) override {
        if (auto use = TryUse(key, wanted)) return done(*use);
        const KeyHash hash = *CheckKey(key);  // well formed, or TryUse had answered
        std::uint32_t retry_after = 0;
        if (!client.empty() && !table_.Holds(hash) && !guard_.AllowLookup(client, Steady(), &retry_after)) {
            return done({KeyStatus::kTooManyUnknownKeys, 0, 0, retry_after});
        }
        // Answered by the worker, or "unavailable" at the deadline, whichever comes first.
        auto answer = std::make_shared<std::function<void(KeyUse)>>(std::move(done));
        auto waiting = deadlines_.Add([answer] { (*answer)(KeyUse{KeyStatus::kUnavailable}); });
        StoreWorkers::Job job = [this, hash, wanted, waiting, answer](KeyStore& store) {
            if (waiting->Claimed()) return;  // its deadline passed while it queued
            const KeyUse use = Resolve(store, hash, wanted, *waiting);
            if (waiting->Claim()) {
                (*answer)(use);
            } else if (use.counted > 0) {
                table_.GiveBack(hash, use.day, use.counted);  // too late: never answered
            }
        };
        if (!workers_.TryPost(job, kMaxQueuedLookups, LaneOf(hash)) && waiting->Claim()) {
            ++queue_full_;
            (*answer)(KeyUse{KeyStatus::kUnavailable});
        }
    }

    void IssueLater(std::string_view client_address, std::function<void(IssueResult)> done) override {
        auto answer = std::make_shared<std::function<void(IssueResult)>>(std::move(done));
        auto waiting = deadlines_.Add([answer] { (*answer)(IssueResult{IssueStatus::kStoreFailed, {}, 0}); });
        StoreWorkers::Job job = [this, answer, waiting, client = IssuanceClient(client_address),
                                 network = IssuanceNetwork(client_address)](KeyStore& store) {
            // A key stored after its request was answered is never shown: it
            // counts against the limits for the hour, and is pruned unused.
            if (waiting->Claimed()) return;
            IssueResult result = IssueOn(store, client, network);
            if (waiting->Claim()) (*answer)(std::move(result));
        };
        if (!issuers_.TryPost(job, kMaxQueuedIssues, 0) && waiting->Claim()) {
            ++queue_full_;
            (*answer)(IssueResult{IssueStatus::kStoreFailed, {}, 0});
        }
    }

    void Flush() override {
        // Leases still being fetched land first, so the keys they were for can be settled too.
        workers_.Drain();
        workers_.Run([this](KeyStore& store) { Settle(store, false); });
    }

    PruneCounts Prune() override { return pruner_->RunPass(); }
    std::size_t KeysHeld() override { return table_.Size(); }

    void GiveBack(std::string_view key, const KeyUse& use, std::uint32_t lookups) override {
        const auto checked = CheckKey(key);
        if (checked && lookups > 0) table_.GiveBack(*checked, use.day, std::min(lookups, use.counted));
    }

    void FinishLookups() override {
        workers_.Drain();
        issuers_.Drain();
        deadlines_.AnswerAll();
    }

    void StopBy(SteadyClock::time_point deadline) override {
        final_deadline_ = deadline.time_since_epoch().count();
        first_store_->FinishBy(deadline - kFinalSettlementShare);
    }

    bool StoreReachable() const override {
        return store_up_ && !workers_.Stalled(kStalled) && !issuers_.Stalled(kStalled);
    }

    StoreRefusals Refusals() const override { return {queue_full_, deadlines_.Expired()}; }

    std::vector<std::pair<std::string_view, std::uint64_t>> ChangesApplied() const override {
        std::vector<std::pair<std::string_view, std::uint64_t>> counts;
        for (std::size_t i = 0; i < std::size(kKeyActions); ++i) counts.emplace_back(kKeyActions[i], changes_applied_[i]);
        return counts;
    }

    bool Probe(std::string* error) override {
        auto [ok, why] = workers_.Run([](KeyStore& store) {
            std::string why;
            const bool ok = store.Probe(&why);
            return std::make_pair(ok, why);
        });
        if (!ok && error) *error = why;
        return ok;
    }

private:
    // A settlement batch whose answer was lost: sent again, as it is, until
    // the store says it is applied.
    struct InDoubt {
        SettlementBatch batch;
        SteadyClock::time_point since;
    };

    SteadyTime Steady() const { return options_.steady(); }
    static std::size_t LaneOf(const KeyHash& hash) { return KeyHashHasher{}(hash); }

    std::optional<KeyUse> CountFromMemory(const KeyHash& hash, std::uint32_t wanted, bool final) {
        bool refill = false;
        auto use = table_.Use(hash, wanted, options_.now(), Steady(), final, !store_up_, &refill);
        if (refill) StartRefill(hash);
        return use;
    }

    // The next lease of a busy key, fetched before the one in hand runs out.
    void StartRefill(const KeyHash& hash) {
        StoreWorkers::Job job = [this, hash](KeyStore& store) {
            std::int64_t day = 0;
            if (const std::uint32_t want = table_.LeaseWanted(hash, 0, options_.now(), Steady(), &day);
                want > 0 && !table_.StoreHeldOff(hash, Steady())) {
                TakeLease(store, hash, day, want);
            }
            table_.EndRefill(hash);
        };
        if (!workers_.TryPost(job, kMaxQueuedLookups, LaneOf(hash))) table_.EndRefill(hash);
    }

    // On a worker: makes the key known and leased as far as the store allows,
    // then counts; stops asking the store once the request's deadline passed.
    KeyUse Resolve(KeyStore& store, const KeyHash& hash, std::uint32_t wanted,
                   const AnswerDeadlines::Waiting& waiting) {
        for (int round = 0; round < kLeaseRounds && !waiting.Claimed(); ++round) {
            // Not held: never seen, or it left memory (even between two rounds).
            if (!table_.Holds(hash)) {
                if (const auto refused = Load(store, hash)) return *refused;
            }
            if (auto use = CountFromMemory(hash, wanted, false)) return *use;
            if (table_.StoreHeldOff(hash, Steady())) break;
            std::int64_t day = 0;
            const std::uint32_t want = table_.LeaseWanted(hash, wanted, options_.now(), Steady(), &day);
            if (want == 0 || !TakeLease(store, hash, day, want)) break;
        }
        return *CountFromMemory(hash, wanted, true);
    }

    // Brings a key into memory (a revoked one too: it is refused from memory
    // then); the answer instead when it cannot be.
    std::optional<KeyUse> Load(KeyStore& store, const KeyHash& hash) {
        std::string error;
        KeyTerms terms;
        const StoreAnswer found = store.FindKey(hash, &terms, &error);
        if (found == StoreAnswer::kFailed || found == StoreAnswer::kBusy) {
            MarkDown(store, error);
            return KeyUse{KeyStatus::kUnavailable};
        }
        MarkUp(store);
        if (found == StoreAnswer::kNo) {
            guard_.AddMissing(hash, Steady());
            return KeyUse{KeyStatus::kUnknown};
        }
        table_.AddKey(hash, terms, options_.now(), Steady());
        return std::nullopt;
    }

    // What the key owes the store and has not settled yet (it left memory,
    // gave lookups back, or a lease under old terms) is written before its
    // next lease, or its quota would look spent.
    void SendOwed(KeyStore& store, const KeyHash& hash) {
        if (std::vector<Settlement> owed = table_.TakePending(hash); !owed.empty()) SendNew(store, std::move(owed));
    }

    // False when no lease could be had (the key is gone or the store failed).
    bool TakeLease(KeyStore& store, const KeyHash& hash, std::int64_t day, std::uint32_t want) {
        Lease lease;
        std::string error;
        // A store that cannot write what the key owes now may still lease.
        SendOwed(store, hash);
        switch (store.LeaseQuota(hash, day, want, options_.daily_quota, &lease, &error)) {
            case StoreAnswer::kYes:
                MarkUp(store);
                table_.AddLease(hash, lease, Steady());
                return true;
            case StoreAnswer::kNo:
                MarkUp(store);
                table_.Forget(hash);
                guard_.AddMissing(hash, Steady());
                return false;
            case StoreAnswer::kBusy:  // the key's row is held elsewhere; the store is fine
                table_.HoldOffStore(hash, Steady() + kKeyHoldOff);
                return false;
            case StoreAnswer::kFailed:
                MarkDown(store, error);
                table_.HoldOffStore(hash, Steady() + kKeyHoldOff);
                return false;
        }
        return false;
    }

    IssueResult IssueOn(KeyStore& store, const std::string& client, const std::string& network) {
        const TimePoint now = options_.now();
        std::optional<std::string> key = GenerateKey();
        if (!key) {
            Report("no randomness for a new key", "getrandom failed");
            return {IssueStatus::kStoreFailed, {}, 0};
        }
        const KeyHash hash = HashKey(*key);
        const IssueRequest request{client,
                                   network,
                                   MillisecondsSinceEpoch(now),
                                   MillisecondsSinceEpoch(now - kIssueWindow),
                                   MillisecondsSinceEpoch(now + kIssuedAheadHonoured),
                                   options_.issues_per_client_per_hour,
                                   options_.issues_per_network_per_hour,
                                   options_.total_issues_per_hour};
        IssueWindow window;
        std::string error;
        switch (store.InsertKey(hash, request, &window, &error)) {
            case StoreAnswer::kYes:
                MarkUp(store);
                table_.AddKey(hash, KeyTerms{}, now, Steady());
                return {IssueStatus::kIssued, std::move(*key)};
            case StoreAnswer::kNo: {
                MarkUp(store);
                const TimePoint freed =
                    window.count > 0 ? TimePoint(std::chrono::milliseconds(window.oldest_issued_at_ms)) + kIssueWindow
                                     : now + kIssueWindow;
                const double wait = std::chrono::duration<double>(freed - now).count();
                return {IssueStatus::kRateLimited, {}, static_cast<std::uint32_t>(std::max(1.0, std::ceil(wait))),
                        window.scope};
            }
            case StoreAnswer::kBusy:
                Report("cannot store a new key in time", error);
                return {IssueStatus::kStoreFailed, {}, 0};
            case StoreAnswer::kFailed:
                break;
        }
        Report("cannot store a new key", error);
        MarkDown(store, error);
        return {IssueStatus::kStoreFailed, {}, 0};
    }

    // Operators' changes, from the change watcher's thread: the keys held take
    // their new terms (a key gone since is forgotten); keys not held read
    // theirs from the store when next used.
    void Apply(const std::vector<KeyChange>& changes) {
        for (const KeyChange& change : changes) {
            if (change.exists) {
                if (table_.ApplyTerms(change.hash, change.terms, Steady())) ReturnOldLease(change.hash);
            } else {
                table_.Forget(change.hash);
            }
            const auto action = std::find(std::begin(kKeyActions), std::end(kKeyActions), change.action);
            if (action != std::end(kKeyActions)) ++changes_applied_[action - std::begin(kKeyActions)];
        }
    }

    // What a key held under its old terms goes back on the key's own worker:
    // its next lease, asked for there, is granted once the store has it back.
    // (Not posted, it goes with the key's next lease, or the periodic settlement.)
    void ReturnOldLease(const KeyHash& hash) {
        StoreWorkers::Job job = [this, hash](KeyStore& store) { SendOwed(store, hash); };
        workers_.TryPost(job, kMaxQueuedLookups, LaneOf(hash));
    }

    // Writes the lookups used and hands back idle leases (all of them when
    // `everything`), after the batches in doubt; while the store is lost,
    // held keys keep their idle leases, and the store is asked whether it is back.
    void Settle(KeyStore& store, bool everything) {
        const bool resent = ResendInDoubt(store);
        std::vector<Settlement> rows =
            table_.TakeSettlements(options_.now(), Steady(), everything, !everything && !store_up_);
        if (!rows.empty()) {
            SendNew(store, std::move(rows));
        } else if (!store_up_ && resent) {
            std::string error;
            if (store.Probe(&error)) MarkUp(store);
        }
    }

    // Sends rows as a new batch; what it could not settle waits for the next one.
    void SendNew(KeyStore& store, std::vector<Settlement> rows) {
        Send(store, {{instance_, ++sequence_, Merged(std::move(rows))}, SteadyClock::now()}, true);
    }

    // Sends a batch. Rows the store deferred go into a later batch; a batch
    // whose answer was lost (or any send of one in doubt) is kept to be sent
    // again as it is; a fresh batch the store surely did not apply comes
    // apart again, its handed-back leases back with their keys.
    bool Send(KeyStore& store, InDoubt entry, bool fresh) {
        std::vector<std::size_t> deferred;
        std::string error;
        const SettleOutcome outcome = store.Settle(entry.batch, &deferred, &error);
        if (outcome == SettleOutcome::kSettled) {
            MarkUp(store);
            std::vector<Settlement> later;
            for (const std::size_t position : deferred) later.push_back(entry.batch.rows[position]);
            table_.ReturnUnsettled(later);
            return true;
        }
        MarkDown(store, error);
        if (fresh && outcome == SettleOutcome::kNotSettled) {
            table_.ReturnUnsettled(entry.batch.rows, true);
        } else {
            std::lock_guard lock(in_doubt_mutex_);
            in_doubt_.push_back(std::move(entry));
        }
        return false;
    }

    // Sends the batches in doubt again; false when one is still in doubt.
    bool ResendInDoubt(KeyStore& store) {
        std::deque<InDoubt> batches;
        {
            std::lock_guard lock(in_doubt_mutex_);
            batches.swap(in_doubt_);
        }
        while (!batches.empty()) {
            InDoubt entry = std::move(batches.front());
            batches.pop_front();
            if (SteadyClock::now() - entry.since > kInDoubtHorizon) {
                // The store keeps batch names a day; past this, sending it could apply it twice.
                Report("a settlement stayed in doubt too long and is dropped",
                       std::to_string(entry.batch.rows.size()) + " keys' leases stay charged for the day");
                continue;
            }
            if (!Send(store, std::move(entry), false)) {
                std::lock_guard lock(in_doubt_mutex_);
                for (InDoubt& rest : batches) in_doubt_.push_back(std::move(rest));
                return false;
            }
        }
        return true;
    }

    // One row per key and day, as a batch must have.
    static std::vector<Settlement> Merged(std::vector<Settlement> rows) {
        std::sort(rows.begin(), rows.end(), [](const Settlement& a, const Settlement& b) {
            return std::tie(a.hash, a.day) < std::tie(b.hash, b.day);
        });
        std::vector<Settlement> merged;
        for (const Settlement& row : rows) {
            if (!merged.empty() && merged.back().hash == row.hash && merged.back().day == row.day) {
                merged.back().used += row.used;
                merged.back().returned += row.returned;
                merged.back().refunded += row.refunded;
            } else {
                merged.push_back(row);
            }
        }
        return merged;
    }

    // After the final settlement: what is still owed is logged with its count.
    void ReportUnsettled() {
        std::vector<Settlement> rows = table_.TakeSettlements(options_.now(), Steady(), true);
        std::size_t in_doubt = 0;
        {
            std::lock_guard lock(in_doubt_mutex_);
            for (const InDoubt& entry : in_doubt_) {
                rows.insert(rows.end(), entry.batch.rows.begin(), entry.batch.rows.end());
                ++in_doubt;
            }
        }
        if (rows.empty()) return;
        std::uint64_t used = 0, returned = 0;
        for (const Settlement& row : rows) {
            used += row.used;
            returned += row.returned;
        }
        std::fprintf(stderr,
                     "key store: stopped with %zu settlements not written (%zu batches in doubt): %llu lookups used "
                     "not recorded, %llu leased lookups not handed back (they stay charged for the day)\n",
                     rows.size(), in_doubt, static_cast<unsigned long long>(used),
                     static_cast<unsigned long long>(returned));
    }

    void RunFlusher() {
        std::unique_lock lock(flusher_mutex_);
        auto next_probe = SteadyClock::now();
        last_flush_ = next_probe;
        while (!flusher_wake_.wait_for(lock, std::min<SteadyClock::duration>(options_.flush_interval, kProbeEvery),
                                       [this] { return stopping_; })) {
            const auto now = SteadyClock::now();
            if (now >= last_flush_ + options_.flush_interval) {
                last_flush_ = now;
                PostFlush();
            }
            if (now >= next_probe) {
                next_probe = now + kProbeEvery;
                PostProbes();
            }
        }
    }

    void PostFlush() {
        if (flush_queued_.exchange(true)) return;  // the last one has not run yet
        StoreWorkers::Job job = [this](KeyStore& store) {
            flush_queued_ = false;
            Settle(store, false);
        };
        if (!workers_.TryPost(job, kMaxQueuedLookups, next_lane_++)) flush_queued_ = false;
    }

    // Every connection is asked now and then, traffic or not, so readiness
    // tells the truth on an idle instance and a lost connection comes back
    // before a request needs it. One probe per connection at a time.
    void PostProbes() {
        for (StoreWorkers* workers : {&workers_, &issuers_}) {
            for (std::size_t lane = 0; lane < workers->lanes(); ++lane) {
                auto& queued = workers == &workers_ ? probe_queued_[lane] : issuer_probe_queued_;
                if (queued.exchange(true)) continue;
                StoreWorkers::Job probe = [this, &queued](KeyStore& store) {
                    queued = false;
                    std::string error;
                    if (store.Probe(&error)) {
                        MarkUp(store);
                    } else {
                        MarkDown(store, error);
                    }
                };
                if (!workers->TryPost(probe, kMaxQueuedLookups, lane)) queued = false;
            }
        }
    }

    // Each loss and each recovery is logged once: the store is lost while any
    // worker's connection is, and back when all of them are.
    void MarkDown(const KeyStore& store, const std::string& why) {
        std::lock_guard lock(health_mutex_);
        if (lost_.empty()) {
            Report("lost the store; lookups go on from the leases held, the rest get 503 until it is back", why);
        }
        lost_.insert(&store);
        store_up_ = false;
    }
    void MarkUp(const KeyStore& store) {
        if (store_up_) return;
        std::lock_guard lock(health_mutex_);
        if (lost_.erase(&store) > 0 && lost_.empty()) {
            std::fprintf(stderr, "key store: the store answers again\n");
        }
        store_up_ = lost_.empty();
    }

    // Messages name the operation and the store's reason; they never hold a key.
    static void Report(const char* what, const std::string& why) {
        std::fprintf(stderr, "key store: %s: %s\n", what, why.c_str());
    }

    const KeyServiceOptions options_;
    const InstanceId instance_;
    std::atomic<std::int64_t> sequence_{0};  // of settlement batches
    LeaseTable table_;
    LookupGuard guard_;
    AnswerDeadlines deadlines_;
    std::atomic<bool> store_up_{true};
    std::mutex health_mutex_;
    std::set<const KeyStore*> lost_;  // workers whose store calls fail
    std::mutex in_doubt_mutex_;
    std::deque<InDoubt> in_doubt_;
    std::atomic<bool> flush_queued_{false};
    std::array<std::atomic<bool>, kPostgresWorkers> probe_queued_{};
    std::atomic<bool> issuer_probe_queued_{false};
    std::atomic<std::size_t> next_lane_{0};  // spreads the work that is about no key
    std::atomic<std::uint64_t> queue_full_{0};
    std::atomic<SteadyClock::rep> final_deadline_{SteadyClock::time_point::max().time_since_epoch().count()};
    KeyStore* first_store_;  // for FinishBy, which reaches every connection opened from it
    StoreWorkers workers_;  // after what its jobs use, so it stops first
    StoreWorkers issuers_;
    std::unique_ptr<StorePruner> pruner_;  // posts to the workers: stopped before them
    std::array<std::atomic<std::uint64_t>, std::size(kKeyActions)> changes_applied_{};
    std::unique_ptr<ChangeWatcher> watcher_;  // applies to the table: stopped first

    std::mutex flusher_mutex_;
    std::condition_variable flusher_wake_;
    bool stopping_ = false;
    SteadyClock::time_point last_flush_{};
    std::thread flusher_;
};

}  // namespace

std::unique_ptr<KeyService> KeyService::Open(const KeyServiceOptions& options, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!ValidateOptions(options, error)) return nullptr;
    const std::string& location = options.database_path;
    std::unique_ptr<KeyStore> store =
        IsPostgresLocation(location) ? PostgresKeyStore::Open(location, options.store_timeout, error)
                                     : SqliteKeyStore::Open(location, error);
    if (!store) return nullptr;
    return Open(options, std::move(store), error);
}

std::unique_ptr<KeyService> KeyService::Open(const KeyServiceOptions& options, std::unique_ptr<KeyStore> store,
                                             std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!ValidateOptions(options, error)) return nullptr;
    std::optional<StoreConnections> connections = Connect(std::move(store), error);
    if (!connections) return nullptr;
    InstanceId instance;
    if (!FillRandom(instance.data(), instance.size())) {
        *error = "no randomness for the instance's name";
        return nullptr;
    }
    return std::make_unique<StoreKeyService>(options, std::move(*connections), instance);
}

IssueResult KeyService::Issue(std::string_view client_address) {
    std::promise<IssueResult> answer;
    auto result = answer.get_future();
    IssueLater(client_address, [&answer](IssueResult issued) { answer.set_value(std::move(issued)); });
    return result.get();
}

KeyUse KeyService::Use(std::string_view key, std::uint32_t wanted) {
    if (auto use = TryUse(key, wanted)) return *use;
    std::promise<KeyUse> answer;
    auto result = answer.get_future();
    UseLater(key, wanted, {}, [&answer](KeyUse use) { answer.set_value(use); });
    return result.get();
}

}  // namespace corvane::keys
