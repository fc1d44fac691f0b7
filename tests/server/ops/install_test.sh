#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: every file in its place, the units
# naming that prefix, and systemd-analyze verify content with them (it needs
# no running systemd, so this works as root in a container too).
set -euo pipefail
build="$1" prefix="$2"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

units="$prefix/lib/systemd/system"
for file in bin/corvane-server bin/corvane-update-data share/corvane/scripts/fetch-data.sh share/corvane/scripts/build-city-names.mjs etc/default/corvane-server \
            lib/systemd/system/corvane-server.service lib/systemd/system/corvane-update-data.service \
            lib/systemd/system/corvane-update-data.timer; do
  [ -e "$prefix/$file" ] || { echo "install_test: $file was not installed" >&2; exit 1; }
done
[ -x "$prefix/bin/corvane-update-data" ] || { echo "install_test: corvane-update-data is not executable" >&2; exit 1; }
grep -q "^ExecStart=$prefix/bin/corvane-server --data " "$units/corvane-server.service" ||
  { echo "install_test: the unit does not start $prefix/bin/corvane-server" >&2; exit 1; }
grep -q "^EnvironmentFile=-$prefix/etc/default/corvane-server$" "$units/corvane-server.service" ||
  { echo "install_test: the unit does not read $prefix/etc/default/corvane-server" >&2; exit 1; }

# The PostgreSQL password reaches the service (DynamicUser, no home) as a
# credential, and libpq finds it through PGPASSFILE.
grep -q "^LoadCredential=pgpass:$prefix/etc/corvane/pgpass$" "$units/corvane-server.service" &&
  grep -q '^Environment=PGPASSFILE=%d/pgpass$' "$units/corvane-server.service" ||
  { echo "install_test: the unit does not hand over $prefix/etc/corvane/pgpass" >&2; exit 1; }

# Read whole before grep: grep -q stops at the first match, and the rest of
# the help would then end the server with SIGPIPE, failing the pipeline.
help="$("$prefix/bin/corvane-server" --help)" && grep -q -- '--check-data' <<<"$help" ||
  { echo "install_test: the installed server does not run" >&2; exit 1; }
# Both commands name this build's version and commit.
[ "$("$prefix/bin/corvane-server" --version)" = "$("$build/server/corvane-server" --version)" ] ||
  { echo "install_test: the installed server's --version is not the build's" >&2; exit 1; }
[ "$("$prefix/bin/corvane-update-data" --version)" = "$("$prefix/bin/corvane-server" --version | sed 's/^corvane-server/corvane-update-data/')" ] ||
  { echo "install_test: corvane-update-data --version says: $("$prefix/bin/corvane-update-data" --version)" >&2; exit 1; }

# verify prints its findings and fails on errors; warnings about this
# machine's own units (not ours) are left out.
output="$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  "$units/corvane-server.service" "$units/corvane-update-data.service" "$units/corvane-update-data.timer" 2>&1)" || {
  echo "$output" >&2
  echo "install_test: systemd-analyze verify failed" >&2
  exit 1
}
if echo "$output" | grep -i "corvane"; then
  echo "install_test: systemd-analyze verify has remarks on the units" >&2
  exit 1
fi
echo "install_test: installed into $prefix; the units verify"
