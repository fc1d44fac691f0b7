#!/usr/bin/env bash
# Two instances on one PostgreSQL key store under load for some minutes while
# faults of random kinds and lengths come and go (answers to writes lost,
# delays, a black hole, resets, an instance frozen, PostgreSQL restarted, a
# table held locked). Prints the faults injected by kind, the requests, the
# worst quota overshoot (must be 0), the longest wait and the requests left
# unanswered (must be 0); exits 1 when a promise was broken. The same driver
# runs each fault once in ./test (linux.store_faults).
#
#   bench/store_faults.sh                # 5 minutes, the release build
#   MINUTES=2 SEED=42 bench/store_faults.sh
#
# Settings (environment): MINUTES (5), SEED (random), CORVANE_SERVER
# (build/release/server/corvane-server).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${CORVANE_PG_CLUSTER:-}" ]; then PG_DURABLE=1 exec "$root/scripts/with-postgres" "$0" "$@"; fi

server="${CORVANE_SERVER:-$root/build/release/server/corvane-server}"
[ -x "$server" ] || { echo "store_faults: no $server; build the release preset first" >&2; exit 1; }
seed=()
if [ -n "${SEED:-}" ]; then seed=(--seed "$SEED"); fi
exec /usr/bin/python3 "$root/tests/server/keys/store_faults.py" --server "$server" --data "$root/data" \
  --minutes "${MINUTES:-5}" "${seed[@]}"
