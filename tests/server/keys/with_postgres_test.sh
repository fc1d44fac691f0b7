#!/usr/bin/env bash
# scripts/with-postgres: two runs at once both get a working cluster of their
# own, also while one restarts its server; a failing command's status comes
# back and its cluster still goes; a cluster named regress that no run created
# (as pg_virtualenv names its own) is left exactly as it was.
set -euo pipefail
script="$1"
fail() { echo "with_postgres_test: $*" >&2; exit 1; }

# Owned by this test only when it made it: a regress cluster already here is
# someone else's and must come out of this untouched just the same.
version="$(ls -v /usr/lib/postgresql | tail -1)"
regress="/etc/postgresql/$version/regress"
marker="made by with_postgres_test $$"
foreign=""
cleanup() {
  if [ -n "$foreign" ] && [ "$(cat "$regress/.by_pg_virtualenv" 2>/dev/null)" = "$marker" ]; then
    pg_ctlcluster --mode immediate "$version" regress stop 2>/dev/null || true
    pg_dropcluster "$version" regress 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
scratch="$(mktemp -d)"
trap cleanup EXIT
if [ "$(id -u)" = 0 ] && [ ! -d "$regress" ]; then
  # Marked as a throwaway cluster, as the ones a run once took for leftovers.
  foreign=1
  pg_createcluster --quiet "$version" regress --start -o fsync=off >/dev/null
  echo "$marker" >"$regress/.by_pg_virtualenv"
fi
before="$(pg_lsclusters --no-header 2>/dev/null | awk '{ print $1, $2, $3, $4 }')"

# Two runs at once, each noting where its cluster lives. The first stops its
# server while the second starts, as a test restarting PostgreSQL does: the
# second must not take the port the first still owns.
wait_for() { for _ in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.2; done; return 1; }
"$script" bash -c '
  psql -XAtqc "create table t (n int); insert into t values (1)" "postgresql://" >/dev/null
  echo "$PGPORT $PG_CLUSTER_CONF_ROOT" >"$1.tmp" && mv "$1.tmp" "$1"
  pg_ctlcluster $CORVANE_PG_CLUSTER stop && touch "$1.stopped"
  for _ in $(seq 300); do [ -e "$2" ] && break; sleep 0.2; done
  pg_ctlcluster $CORVANE_PG_CLUSTER start &&
  [ "$(psql -XAtqc "select count(*) from t" "postgresql://")" = 1 ]' _ "$scratch/a" "$scratch/b" & first=$!
wait_for "$scratch/a.stopped" || fail "the first run did not get as far as stopping its server"
"$script" bash -c '
  psql -XAtqc "select 1" "postgresql://" >/dev/null &&
  echo "$PGPORT $PG_CLUSTER_CONF_ROOT" >"$1.tmp" && mv "$1.tmp" "$1"' _ "$scratch/b" & second=$!
wait "$first" || fail "the first of two runs at once failed"
wait "$second" || fail "the second of two runs at once failed"
read -r port_a root_a <"$scratch/a"
read -r port_b root_b <"$scratch/b"
[ "$port_a" != "$port_b" ] || fail "two runs shared port $port_a"
for root in "$root_a" "$root_b"; do
  [ ! -e "$root" ] || fail "a run left $root behind"
done

status=0
"$script" bash -c 'echo "$PG_CLUSTER_CONF_ROOT" >"$1"; exit 3' _ "$scratch/c" 2>/dev/null || status=$?
[ "$status" = 3 ] || fail "a failing command's status came back as $status, not 3"
[ ! -e "$(cat "$scratch/c")" ] || fail "a failed run left its cluster behind"

after="$(pg_lsclusters --no-header 2>/dev/null | awk '{ print $1, $2, $3, $4 }')"
[ "$before" = "$after" ] || fail "the machine's clusters changed: before
$before
after
$after"
if [ -n "$foreign" ]; then
  [ "$(cat "$regress/.by_pg_virtualenv" 2>/dev/null)" = "$marker" ] || fail "the foreign regress cluster was touched"
fi
echo "with_postgres_test: two runs at once, a failing run, and the clusters no run made left alone"
