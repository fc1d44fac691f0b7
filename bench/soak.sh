#!/usr/bin/env bash
# A long run of one corvane-server under a mixed load, to see that nothing
# leaks and nothing is answered wrongly: lookups with good keys on kept-alive
# connections and on a new connection each (keep-alive churn), malformed and
# unknown keys, bad addresses, health checks and the key page (one wrk per
# kind), beside the odd clients of soak_clients.py (HEAD and a GET after it on
# one connection, heads and bodies too large, request lines too long, garbage,
# heads sent too slowly, half requests, connections that go at once). Every few seconds it samples
# the server's resident memory and open descriptors.
#
#   bench/soak.sh            # 5 minutes
#   MINUTES=30 bench/soak.sh
#
# It reports the requests by kind and status, the statuses a kind should not
# get, connection errors, and the memory and descriptors after the warm-up
# (the first fifth of the run) and at the end. Goal: no unexpected status, no
# error, memory and descriptors flat after the warm-up.
#
# Settings (environment): MINUTES (5), SOAK_PORT (18400), SAMPLE_SECONDS (5).
# Build first: cmake --preset release && cmake --build --preset release --target corvane-server
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server="${CORVANE_SERVER:-$root/build/release/server/corvane-server}"
minutes="${MINUTES:-5}"
port="${SOAK_PORT:-18400}"
sample_seconds="${SAMPLE_SECONDS:-5}"
seconds="${SOAK_SECONDS:-$((minutes * 60))}"  # SOAK_SECONDS: a quick look

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "soak: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "soak: no $server; build the release preset first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
server_pid=""
cleanup() {
  for pid in "${pids[@]}" $server_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${SOAK_KEEP:-}" ] && echo "soak: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# Quota and bucket out of the way: the lookups with good keys must all be 200.
"$server" --address 127.0.0.1 --ports "$port" --data "$root/data" --keys-db "$work/keys.sqlite" \
  --daily-quota 1000000000 --burst 1000000 --refill 1000000 \
  --header-timeout-ms 3000 --keepalive-timeout-ms 5000 --threads 2 >"$work/server.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -fsS "$base/healthz" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

keys=""
for _ in 1 2 3 4; do
  keys="$keys${keys:+,}$(curl -fsS -X POST -H 'Accept: text/plain' "$base/key")"
done
python3 "$root/bench/soak_clients.py" unknown-keys 1000 >"$work/unknown-keys.txt"

sample() {
  local start=$SECONDS
  while kill -0 "$server_pid" 2>/dev/null; do
    local rss fds
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)
    fds=$(ls "/proc/$server_pid/fd" 2>/dev/null | wc -l)
    echo "$((SECONDS - start)) $rss $fds"
    sleep "$sample_seconds"
  done
}
sample >"$work/samples.txt" &
sampler=$!

echo "soak: ${seconds} s against $base (server pid $server_pid)..."
# kind and connections: most of the load is good lookups, kept alive
for spec in lookup:16 churn:4 malformed_key:2 unknown_key:2 bad_address:2 healthz:1 key_page:1; do
  kind="${spec%%:*}"
  SOAK_KIND="$kind" SOAK_KEYS="$keys" SOAK_UNKNOWN_KEYS="$work/unknown-keys.txt" \
    wrk -t1 -c"${spec##*:}" -d"${seconds}s" --timeout 10s -s "$root/bench/soak_mix.lua" "$base" \
    >"$work/wrk-$kind.txt" 2>&1 &
  pids+=($!)
done
SOAK_KEYS="$keys" python3 "$root/bench/soak_clients.py" run "$port" "$seconds" >"$work/clients.txt" 2>&1 &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || true; done
pids=()
sleep "$sample_seconds"  # one more sample with the load gone

kill -TERM "$server_pid"
stop_status=0
wait "$server_pid" || stop_status=$?
server_pid=""
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true

cat "$work"/wrk-*.txt "$work/clients.txt" | awk -v seconds="$seconds" '
  $1 == "status" { total[$2] += $4; line[$2] = line[$2] sprintf(" %s: %d", $3, $4); all += $4 }
  $1 == "errors" { errors[$2] = $0; sub(/^errors [^ ]+ /, "", errors[$2]) }
  END {
    printf "requests: %d in %d s (%.0f/s)\n", all, seconds, all / seconds
    for (kind in total) printf "  %-14s %s   %s\n", kind, line[kind], errors[kind]
  }' | sort -k1,1
awk -v warm="$((seconds / 5))" '
  { t = $1; rss = $2; fds = $3; if (t >= warm && !seen) { seen = 1; wrss = rss; wfds = fds; wt = t }
    if (rss > maxrss) maxrss = rss; if (fds > maxfds) maxfds = fds; lt = t; lrss = rss; lfds = fds }
  END {
    printf "memory (RSS): %.1f MiB after the warm-up (%d s), %.1f MiB at the end (%d s), %.1f MiB at most; growth %+.1f MiB\n",
      wrss / 1024, wt, lrss / 1024, lt, maxrss / 1024, (lrss - wrss) / 1024
    printf "descriptors: %d after the warm-up, %d at the end (load gone), %d at most\n", wfds, lfds, maxfds
  }' "$work/samples.txt"
unexpected=$(cat "$work"/wrk-*.txt "$work/clients.txt" | grep -o 'unexpected=[0-9]*' | awk -F= '{ s += $2 } END { print s + 0 }')
missing=0
for report in "$work"/wrk-*.txt "$work/clients.txt"; do
  grep -q '^errors' "$report" || { echo "soak: no counts from $(basename "$report"):" >&2; tail -3 "$report" >&2; missing=$((missing + 1)); }
done
errors=$(cat "$work"/wrk-*.txt "$work/clients.txt" | grep '^errors' | grep -o '\(connect\|read\|write\|timeout\|reset\)=[0-9]*' | awk -F= '{ s += $2 } END { print s + 0 }')
echo "unexpected statuses: $unexpected; connection errors: $errors; server stopped with status $stop_status"
[ "$unexpected" = 0 ] && [ "$errors" = 0 ] && [ "$missing" = 0 ] && [ "$stop_status" = 0 ]
