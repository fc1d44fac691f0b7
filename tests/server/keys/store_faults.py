#!/usr/bin/env python3
"""Two corvane-server instances on one PostgreSQL key store, under concurrent
load, while the network and the database misbehave: answers to writes lost,
delays, a black hole, resets, an instance frozen (SIGSTOP), PostgreSQL
restarted, a table held locked by another session. The network faults come
from fault_proxy.py, between the instances and PostgreSQL.

After each fault it checks what the store promises:
  - per key, the lookups answered 200 never exceed the daily quota;
  - no issued key is lost (never "unknown key");
  - every request is answered (200, 429 or 503) within DEADLINE seconds;
  - both instances serve lookups that need the store again after the fault.

Run beside a throwaway cluster (PGHOST and the rest set):
  scripts/with-postgres tests/server/keys/store_faults.py --server S --data D
      each fault once, in a fixed order (the test)
  ... --minutes 5
      faults of random kinds and lengths for that long (bench/store_faults.sh)
Exits 1 when a promise was broken.
"""
import argparse
import collections
import http.client
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_proxy import FaultProxy  # noqa: E402

DEADLINE = 10.0         # seconds a request may wait for its answer
CLIENT_TIMEOUT = 20.0   # past the deadline, so a late answer is told from none
RECOVERY_LIMIT = 20.0   # seconds both instances get to serve again after a fault
STOP_LIMIT = 15.0       # seconds SIGTERM may take (a systemd unit's stop timeout is longer)
QUOTA = 40              # small, so keys run out under the load and an overshoot shows
WORKERS = 6
ACTIVE_KEYS = 10        # the newest keys, which take most of the load; new ones keep coming
OLD_KEY_SHARE = 0.3     # lookups of any key issued so far: leases go back, and come again
DRAIN_WORKERS = 64
ANSWERS = {200, 429, 503}


def utc_day():
    return int(time.time() // 86400)


class Instance:
    def __init__(self, name, server, data, keys_db, work):
        self.name = name
        self.available = True  # false while frozen: the load goes to the other one
        self.in_flight = 0
        self.log_path = os.path.join(work, f"{name}.log")
        args = [server, "--address", "127.0.0.1", "--ports", "0", "--threads", "2", "--data", data,
                "--keys-db", keys_db, "--daily-quota", str(QUOTA), "--burst", "1000000",
                "--refill", "1000000", "--issues-per-hour", "1000000", "--network-issues-per-hour", "1000000",
                "--total-issues-per-hour", "1000000", "--max-connections-per-client", "100000",
                "--flush-interval-ms", "100"]
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, text=True)
        self.port = None
        for line in self.process.stdout:
            if "listening on http://" in line:
                self.port = int(line.rsplit(":", 1)[1])
            if "ready" in line:
                break
        if self.port is None:
            raise RuntimeError(f"{name} did not start:\n{self.log()}")
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def request(self, method, target, headers=None):
        """(status, body, seconds); status None when no answer came."""
        start = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
        try:
            connection.request(method, target, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.read().decode("utf-8", "replace"), time.monotonic() - start
        except OSError as error:
            return None, str(error), time.monotonic() - start
        finally:
            connection.close()

    def issue(self):
        status, body, _ = self.request("POST", "/key", {"Accept": "text/plain"})
        return body.strip() if status == 200 else None

    def lookup(self, key):
        return self.request("GET", f"/getip?ip=8.8.8.8&key={key}")

    def stop(self):
        """Seconds SIGTERM took to end it (None: it had to be killed)."""
        if self.process.returncode is not None:
            return 0.0
        start = time.monotonic()
        self.process.send_signal(signal.SIGCONT)
        self.process.terminate()
        try:
            self.process.wait(STOP_LIMIT * 2)
            return time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


class Load:
    """Lookups from WORKERS threads over the newest keys, and a key issued now and then."""

    def __init__(self, instances):
        self.instances = instances
        self.lock = threading.Lock()
        self.keys = []                                # every key issued, in order
        self.served = collections.Counter()           # (key, day) -> lookups answered 200
        self.statuses = collections.Counter()
        self.requests = 0
        self.longest = 0.0
        self.problems = []                            # broken promises, as text
        self.exempt = 0                               # in flight to an instance as it froze
        self.lost_keys = set()                        # issued, then answered "unknown key"
        self.running = True
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(WORKERS)]
        self.threads.append(threading.Thread(target=self.issue_now_and_then, daemon=True))

    def start(self):
        for instance in self.instances:
            for _ in range(3):
                self.add_key(instance.issue())
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()

    def add_key(self, key):
        if key:
            with self.lock:
                self.keys.append(key)

    def pick(self):
        with self.lock:
            live = [i for i in self.instances if i.available]
            keys = self.keys[-ACTIVE_KEYS:]
            if not live or not keys:
                return None, None
            instance = random.choice(live)
            instance.in_flight += 1
            return instance, random.choice(self.keys if random.random() < OLD_KEY_SHARE else keys)

    def work(self):
        while self.running:
            instance, key = self.pick()
            if instance is None:
                time.sleep(0.05)
                continue
            day = utc_day()
            status, body, seconds = instance.lookup(key)
            self.record(instance, key, day, status, body, seconds)

    def record(self, instance, key, day, status, body, seconds):
        with self.lock:
            instance.in_flight -= 1
            self.requests += 1
            self.statuses[status] += 1
            if status == 200:
                self.served[(key, day)] += 1
            # A request caught in a frozen instance waits for it: no one can answer it sooner.
            if not instance.available:
                self.exempt += 1
                return
            self.longest = max(self.longest, seconds)
            if status is None:
                self.problems.append(f"no answer from {instance.name} after {seconds:.1f} s: {body}")
            elif status == 403:
                self.lost_keys.add(key)
                self.problems.append(f"{instance.name} does not know the issued key {key}: {body[:120]}")
            elif status not in ANSWERS:
                self.problems.append(f"{instance.name} answered {status}: {body[:120]}")
            elif seconds > DEADLINE:
                self.problems.append(f"{instance.name} answered {status} after {seconds:.1f} s")

    def issue_now_and_then(self):
        while self.running:
            instance, _ = self.pick()
            if instance is not None:
                key = instance.issue()
                with self.lock:
                    instance.in_flight -= 1
                self.add_key(key)
            time.sleep(0.1)

    def drain(self):
        """Spends what is left of every key's quota through both instances, so
        that quota handed back twice shows as lookups beyond it: each key until
        it is refused for longer than a lease stays idle and a spent key waits
        to be asked again."""
        keys = list(self.keys)

        def spend():
            while True:
                with self.lock:
                    if not keys:
                        return
                    key = keys.pop()
                refused_since = None
                while refused_since is None or time.monotonic() - refused_since < 5.0:
                    instance = random.choice(self.instances)
                    with self.lock:
                        instance.in_flight += 1
                    day = utc_day()
                    status, body, seconds = instance.lookup(key)
                    self.record(instance, key, day, status, body, seconds)
                    if status == 200:
                        refused_since = None
                    else:
                        refused_since = refused_since or time.monotonic()
                        time.sleep(0.5)

        threads = [threading.Thread(target=spend) for _ in range(DRAIN_WORKERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def worst_overshoot(self):
        with self.lock:
            return max([n - QUOTA for n in self.served.values()] + [0])


class Faults:
    """Each fault: inject it for a while, then undo it. Returns a note for the log."""

    def __init__(self, proxy, instances, load):
        self.proxy = proxy
        self.instances = instances
        self.load = load
        self.cluster = os.environ["CORVANE_PG_CLUSTER"].split()

    def lose_commit_replies(self, seconds):
        return self.lose_replies("COMMIT", seconds)

    def lose_settle_replies(self, seconds):
        return self.lose_replies("settle", seconds)

    def lose_settle_replies_silently(self, seconds):
        return self.lose_replies("settle", seconds, " silent")

    def lose_lease_replies(self, seconds):
        return self.lose_replies("lease", seconds)

    def lose_replies(self, text, seconds, how=""):
        before = self.lost()
        self.network(f"lose-reply {text} 10{how}", seconds)
        return f"{self.lost() - before} answers lost"

    def lost(self):
        return int(self.proxy.send("stats").split()[-1])

    def network(self, command, seconds, note=""):
        self.proxy.send(command)
        time.sleep(seconds)
        self.proxy.send("pass")
        return note

    def delay(self, seconds):
        return self.network("delay 2000", seconds, "2 s each way")

    def blackhole(self, seconds):
        return self.network("blackhole", seconds)

    def reset(self, seconds):
        return self.network("refuse", seconds, "open connections reset, new ones refused")

    def freeze_instance(self, seconds):
        # Frozen while it issues keys, so it may hold a lock or a transaction
        # of the store's when it stops.
        victim = random.choice(self.instances)
        threading.Thread(target=lambda: [victim.issue() for _ in range(5)], daemon=True).start()
        time.sleep(random.uniform(0.0, 0.2))
        with self.load.lock:
            victim.available = False
        victim.process.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        victim.process.send_signal(signal.SIGCONT)
        # Its requests caught in the freeze are answered before it takes more.
        deadline = time.monotonic() + CLIENT_TIMEOUT
        while victim.in_flight > 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        with self.load.lock:
            victim.available = True
        return victim.name

    def restart_postgres(self, seconds):
        subprocess.run(["pg_ctlcluster", *self.cluster, "restart", "-m", "fast"], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(seconds)
        return ""

    def lock_table(self, seconds):
        # Straight to PostgreSQL, not through the proxy: another client of the database.
        sql = (f"BEGIN; LOCK TABLE corvane_quota IN ACCESS EXCLUSIVE MODE; "
               f"SELECT pg_sleep({seconds}); COMMIT;")
        psql(sql)
        return "corvane_quota"

    # Each kind and how long it lasts in the fixed run: the stalls outlast the deadline.
    KINDS = {"lose_commit_replies": 5, "lose_settle_replies": 5, "lose_settle_replies_silently": 5,
             "lose_lease_replies": 5,
             "delay": 6, "blackhole": 12, "reset": 4, "freeze_instance": 8, "restart_postgres": 3,
             "lock_table": 12}


def psql(sql):
    """Straight to PostgreSQL, not through the proxy."""
    return subprocess.run(["psql", "-XAtq", "-v", "ON_ERROR_STOP=1", "-c", sql, "postgresql://"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def serve_again(instances):
    """Seconds until each instance answers 200 for a fresh key (which needs the
    store: its first lease), or None when one does not within RECOVERY_LIMIT."""
    start = time.monotonic()
    pending = list(instances)
    while pending and time.monotonic() - start < RECOVERY_LIMIT:
        instance = pending[0]
        key = instance.issue()
        if key and instance.lookup(key)[0] == 200:
            pending.pop(0)
        else:
            time.sleep(0.2)
    return None if pending else time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--minutes", type=float, help="random faults for this long (else each fault once)")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--faults", help="only these kinds, comma-separated (default: all): "
                        + ", ".join(Faults.KINDS))
    args = parser.parse_args()
    random.seed(args.seed)
    kinds = args.faults.split(",") if args.faults else list(Faults.KINDS)
    if any(kind not in Faults.KINDS for kind in kinds):
        parser.error(f"--faults: the kinds are {', '.join(Faults.KINDS)}")
    if "PGPORT" not in os.environ or "CORVANE_PG_CLUSTER" not in os.environ:
        sys.exit("store_faults: run under scripts/with-postgres")

    work = tempfile.mkdtemp(prefix="corvane-store-faults-")
    proxy = FaultProxy(("127.0.0.1", int(os.environ["PGPORT"])))
    keys_db = f"postgresql://127.0.0.1:{proxy.port}/{os.environ.get('PGDATABASE', 'postgres')}"
    instances = []
    failed = True
    try:
        instances = [Instance(name, args.server, args.data, keys_db, work) for name in ("a", "b")]
        load = Load(instances)
        load.start()
        faults = Faults(proxy, instances, load)
        injected = collections.Counter()
        recoveries = []
        if args.minutes is None:
            plan = [(kind, Faults.KINDS[kind]) for kind in kinds]
        else:
            plan = None
            end = time.monotonic() + args.minutes * 60
        print(f"store_faults: seed {args.seed}, quota {QUOTA}, {WORKERS} clients, deadline {DEADLINE:.0f} s",
              flush=True)
        time.sleep(2)
        while True:
            if plan is not None:
                if not plan:
                    break
                kind, seconds = plan.pop(0)
            else:
                if time.monotonic() >= end:
                    break
                kind, seconds = random.choice(kinds), random.uniform(1.0, 15.0)
            before = (load.requests, load.statuses[503])
            note = getattr(faults, kind)(seconds)
            injected[kind] += 1
            recovered = serve_again(instances)
            recoveries.append(recovered)
            problems = len(load.problems)
            print(f"  {kind:<28} {seconds:4.1f} s  {note:<42} requests {load.requests - before[0]:5d}"
                  f"  503 {load.statuses[503] - before[1]:4d}  serving again after "
                  + (f"{recovered:.1f} s" if recovered is not None else "NEVER")
                  + (f"  PROBLEMS {problems}" if problems else ""), flush=True)
            if recovered is None:
                load.problems.append(f"an instance did not serve again within {RECOVERY_LIMIT:.0f} s of {kind}")
            if plan is not None and load.problems:
                break
            if plan is None:
                time.sleep(random.uniform(0.0, 3.0))
        load.stop()
        # Every key ever issued, asked until spent (a lost key shows as 403),
        # unless the run has already failed and the wait would tell nothing new.
        if not load.problems:
            load.drain()
        worst = load.worst_overshoot()
        if worst > 0:
            load.problems.append(f"a key answered {worst} lookups beyond its quota of {QUOTA}")
        # Stopped cleanly, each instance has handed back what it held: a key's
        # leases now add up to what it used, or more where an answer was lost
        # (quota stranded). Fewer means quota went back twice.
        for instance in instances:
            took = instance.stop()
            if took is None or took > STOP_LIMIT:
                load.problems.append(f"SIGTERM ended {instance.name} after "
                                     + (f"{took:.1f} s" if took is not None else "never (killed)"))
        short = psql("SELECT count(*), COALESCE(max(used - leased), 0) FROM corvane_quota WHERE leased < used")
        rows, most = (int(n) for n in short.split("|"))
        if rows:
            load.problems.append(f"{rows} keys hold fewer leases than lookups used (by up to {most}): "
                                 "quota handed back twice can be leased again")
        unanswered = load.statuses[None]
        statuses = ", ".join(f"{s} {n}" for s, n in sorted(load.statuses.items(), key=lambda x: str(x[0])))
        print(f"faults injected:       {sum(injected.values())} ("
              + ", ".join(f"{k} {n}" for k, n in sorted(injected.items())) + ")")
        print(f"requests:              {load.requests} ({statuses}; {load.exempt} caught in a frozen instance)")
        print(f"keys issued:           {len(load.keys)}, lost {len(load.lost_keys)}")
        print(f"worst quota overshoot: {worst} (quota handed back twice: {rows} keys)")
        print(f"longest wait:          {load.longest:.2f} s (deadline {DEADLINE:.0f} s)")
        print(f"unanswered:            {unanswered}")
        done = [r for r in recoveries if r is not None]
        if done:
            print(f"serving again:         at most {max(done):.1f} s after a fault")
        for problem in load.problems[:20]:
            print(f"PROBLEM: {problem}")
        failed = bool(load.problems)
    finally:
        for instance in instances:
            instance.stop()
        proxy.close()
        if failed:
            for instance in instances:
                print(f"--- {instance.name}'s log (end) ---\n" + instance.log()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
