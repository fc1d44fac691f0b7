#!/usr/bin/env bash
# The PostgreSQL key store beside the SQLite one, in one run (server_bench.sh
# --postgres): /getip lookups/s with a valid key on each store (the hot path
# counts from the lease in memory and never waits on the database, so the two
# should match), and keys issued per second (POST /key: a durable commit each).
# Without PGHOST set it starts its own throwaway cluster, with fsync on.
#
#   bench/server_bench.sh --postgres
#   DURATION=5s ROUNDS=1 bench/server_bench.sh --postgres
#
# Settings (environment): DURATION (10s per lookup run), ISSUE_DURATION (5s),
# ROUNDS (3, alternating the stores; the median counts), CONNECTIONS (64),
# ISSUE_CONNECTIONS (4), WRK_THREADS (2), SERVER_THREADS (2), SERVER_PORT (18200;
# the PostgreSQL server takes the next port).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${PGHOST:-}" ]; then PG_DURABLE=1 exec "$root/scripts/with-postgres" "$0" "$@"; fi

server="${CORVANE_SERVER:-$root/build/release/server/corvane-server}"
duration="${DURATION:-10s}"
issue_duration="${ISSUE_DURATION:-5s}"
rounds="${ROUNDS:-3}"
connections="${CONNECTIONS:-64}"
issue_connections="${ISSUE_CONNECTIONS:-4}"
wrk_threads="${WRK_THREADS:-2}"
server_threads="${SERVER_THREADS:-2}"
sqlite_port="${SERVER_PORT:-18200}"
pg_port=$((sqlite_port + 1))

for tool in wrk curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "server_bench: $tool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "server_bench: no $server; build the release preset first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME PORT KEYS_DB: one server, limits out of the way.
start() {
  "$server" --ports "$2" --threads "$server_threads" --data "$root/data" --keys-db "$3" \
    --daily-quota 4000000000 --burst 100000000 --refill 100000000 --issues-per-hour 1000000 \
    --network-issues-per-hour 1000000 --total-issues-per-hour 1000000 \
    --max-connections-per-client 100000 >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$2/key" && return 0; sleep 0.1; done
  echo "server_bench: the $1 server does not answer:" >&2
  cat "$work/$1.err" >&2
  exit 1
}
start sqlite "$sqlite_port" "$work/keys.sqlite"
start postgresql "$pg_port" "postgresql://"

declare -A url
for store in sqlite postgresql; do
  port=$([ "$store" = sqlite ] && echo "$sqlite_port" || echo "$pg_port")
  key="$(curl -s -X POST -H 'Accept: text/plain' "http://127.0.0.1:$port/key")"
  url[$store]="http://127.0.0.1:$port/getip?ip=8.8.8.8&key=$key"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "${url[$store]}")" = 200 ] || { echo "server_bench: the $store lookup fails" >&2; exit 1; }
done

rps() { awk '/^Requests\/sec:/ {print $2}'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "wrk: $wrk_threads threads, $connections connections, $duration per lookup run, median of $rounds alternating rounds"
for round in $(seq 1 "$rounds"); do
  for store in sqlite postgresql; do
    wrk -t "$wrk_threads" -c "$connections" -d "$duration" "${url[$store]}" | rps >>"$work/$store.lookups"
  done
done
cat >"$work/issue.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Accept"] = "text/plain"
LUA
for store in sqlite postgresql; do
  port=$([ "$store" = sqlite ] && echo "$sqlite_port" || echo "$pg_port")
  wrk -t 1 -c "$issue_connections" -d "$issue_duration" -s "$work/issue.lua" "http://127.0.0.1:$port/key" | rps >"$work/$store.issues"
done

for store in sqlite postgresql; do
  printf '%-11s lookups %12s req/s   keys issued %8s /s\n' "$store" \
    "$(median <"$work/$store.lookups")" "$(cat "$work/$store.issues")"
done
awk -v pg="$(median <"$work/postgresql.lookups")" -v lite="$(median <"$work/sqlite.lookups")" \
  'BEGIN { printf "lookups, PostgreSQL / SQLite: %.2f\n", pg / lite }'
