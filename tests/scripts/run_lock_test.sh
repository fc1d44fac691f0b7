#!/usr/bin/env bash
# ./run twice at once: the second stops at once with a clear message and
# touches nothing of the first's; what a run starts does not keep the lock.
# The script runs from a copy in a scratch folder, with a stand-in bootstrap.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -f "$work/child.pid" ] && kill "$(cat "$work/child.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$source_dir/run" "$work/run"
mkdir -p "$work/build/run" "$work/scripts"
# Records that the run got past the lock, leaves a child behind (as a
# daemon would) and ends the run there.
cat >"$work/scripts/bootstrap.sh" <<STANDIN
#!/bin/sh
echo ran >>"$work/bootstrapped"
sleep 60 >/dev/null 2>&1 &
echo \$! >"$work/child.pid"
exit 1
STANDIN
chmod +x "$work/scripts/bootstrap.sh"
lock="$work/build/run/run.lock"
echo "the first run's log" >"$work/build/run/server.log"

# A first run holds the lock.
(exec 8>"$lock" && flock 8 && exec sleep 60) &
holder=$!
for _ in $(seq 100); do flock -n "$lock" true || break; sleep 0.05; done
flock -n "$lock" true && fail "the stand-in first run never took the lock"

if output="$("$work/run" 2>&1)"; then fail "a second ./run went ahead: $output"; fi
grep -q "another ./run is under way" <<<"$output" || fail "unclear message: $output"
[ ! -e "$work/bootstrapped" ] || fail "the second run went on past the lock"
[ "$(cat "$work/build/run/server.log")" = "the first run's log" ] || fail "the first run's log was touched"

kill "$holder"; wait "$holder" 2>/dev/null || true; holder=""
"$work/run" >/dev/null 2>&1 || true
[ -e "$work/bootstrapped" ] || fail "a run alone did not get past the lock"
flock -n "$lock" true || fail "a child of the run kept the lock after it ended"
echo "ok"
