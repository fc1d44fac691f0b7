#!/usr/bin/env bash
# The shared key store's cost to one PostgreSQL: store statements and
# PostgreSQL time per 1,000 lookups for 1, 10 and 100,000 active keys and 2 to
# 16 instances (key services in one process, no HTTP), and the lookups/s one
# PostgreSQL core carries at that cost. Beside its own throwaway cluster, with
# fsync on and pg_stat_statements loaded.
#
#   bench/key_store_capacity.sh
#   SECONDS_PER_RUN=5 RATE=10000 bench/key_store_capacity.sh --keys 1,100000 --instances 2,16
#
# Settings (environment): RATE (lookups/s asked, 20000), SECONDS_PER_RUN (10),
# CAPACITY_BENCH (build/release/bench/key_store_capacity).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${CORVANE_PG_CLUSTER:-}" ]; then PG_DURABLE=1 exec "$root/scripts/with-postgres" "$0" "$@"; fi

bench="${CAPACITY_BENCH:-$root/build/release/bench/key_store_capacity}"
[ -x "$bench" ] || { echo "key_store_capacity: no $bench; build the release preset first" >&2; exit 1; }
psql -XAtqc "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" "postgresql://"
# shellcheck disable=SC2086 # "version name"
pg_ctlcluster $CORVANE_PG_CLUSTER restart
exec "$bench" --rate "${RATE:-20000}" --seconds "${SECONDS_PER_RUN:-10}" "$@"
