#!/usr/bin/env bash
# The Debian package as an operator receives it: CPack makes it from this
# build, lintian checks it, and (as root) dpkg installs it on this machine, the
# installed programs answer --version and --check-data on the fetched data,
# dpkg removes it and purges its configuration. The machine is left as it was:
# the test installs nothing where a deployment might be (an installed
# corvane-server package, or data in /var/lib/corvane-data) and purges what it
# installed, also on failure.
#   deb_package_test.sh BUILD_DIR VERSION DATA_DIR
set -euo pipefail
build="$1" version="$2" data="$3"
say() { echo "deb_package_test: $*"; }
fail() { echo "deb_package_test: $*" >&2; exit 1; }
# CTest's SKIP_RETURN_CODE.
skip() { say "SKIPPED: $*"; exit 77; }

work="$(mktemp -d)"
installed=""
cleanup() {
  if [ -n "$installed" ]; then dpkg --purge corvane-server >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
name="corvane-server_${version}_$(dpkg --print-architecture).deb"
deb="$work/out/$name"
[ -f "$deb" ] || fail "no $name: $(ls "$work/out")"
grep -q "  $name\$" "$work/out/SHA256SUMS" && (cd "$work/out" && sha256sum --quiet -c SHA256SUMS) ||
  fail "SHA256SUMS does not list $name with its sum"

# What it holds and declares.
contents="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's#^\./#/#')"
for path in /usr/bin/corvane-server /usr/bin/corvane-update-data /etc/default/corvane-server \
            /usr/share/corvane/scripts/fetch-data.sh /usr/share/corvane/scripts/build-city-names.mjs \
            /usr/lib/systemd/system/corvane-server.service /usr/lib/systemd/system/corvane-update-data.service \
            /usr/lib/systemd/system/corvane-update-data.timer \
            /usr/share/man/man1/corvane-server.1.gz /usr/share/man/man1/corvane-update-data.1.gz \
            /usr/share/doc/corvane-server/copyright /usr/share/doc/corvane-server/changelog.gz; do
  grep -qx "$path" <<<"$contents" || fail "the package does not hold $path"
done
# Every program in the package has its manual page.
for program in $(grep '^/usr/bin/.' <<<"$contents"); do
  grep -qx "/usr/share/man/man1/${program##*/}.1.gz" <<<"$contents" || fail "${program##*/} has no manual page"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/corvane-server" ] || fail "the flags file is not the one conffile"
depends="$(dpkg-deb -f "$deb" Depends)"
for dependency in iso-codes libmaxminddb0 libsqlite3-0 libpq5 libc6; do
  grep -q "\\b$dependency\\b" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done

# lintian: no error and no warning (the package's overrides say why for any kept).
if ! lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian has errors or warnings"
fi
say "lintian: $(grep -c '^[EWIP]:' "$work/lintian.log" || true) remarks, none an error or warning"
sed 's/^/  /' "$work/lintian.log"

# Installing needs root, and a machine with no deployment of its own; one
# such test at a time on the machine.
[ "$(id -u)" -eq 0 ] || skip "$name was made and passes lintian; installing it needs root (dpkg -i)"
exec 9>/run/lock/corvane-deb-package-test.lock
flock -w 600 9 || fail "another run of this test holds the machine's package lock"
if dpkg-query -W -f='${Status}' corvane-server >/dev/null 2>&1; then
  skip "the corvane-server package is installed here already ($(dpkg-query -W -f='${Status}' corvane-server)); not touching it"
fi
for folder in /var/lib/corvane-data /var/cache/corvane-update-data; do
  [ ! -e "$folder" ] || skip "$folder exists here (a deployment?); purging the package would delete it"
done

# The enablement state deb-systemd-helper keeps must come back as it was.
systemd_state() { find /var/lib/systemd/deb-systemd-helper-enabled /etc/systemd/system 2>/dev/null | LC_ALL=C sort; }
state_before="$(systemd_state)"

installed=yes
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
[ "$(dpkg-query -W -f='${Status}' corvane-server)" = "install ok installed" ] || fail "not installed after dpkg -i"
[ "$(/usr/bin/corvane-server --version)" = "$("$build/server/corvane-server" --version)" ] ||
  fail "the installed server says $(/usr/bin/corvane-server --version), the build $("$build/server/corvane-server" --version)"
# Every command names the release and the commit it was built from.
for program in $(grep '^/usr/bin/.' <<<"$contents"); do
  said="$("$program" --version 2>&1)" || true
  [[ "$said" == "${program##*/} $version (commit "?*")" ]] || fail "${program##*/} --version says: $said"
done
/usr/bin/corvane-server --check-data "$data" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log" >&2; fail "the installed server cannot load $data"; }
[ ! -e /etc/systemd/system/multi-user.target.wants/corvane-server.service ] ||
  fail "installing enabled the service; the operator should"

dpkg -r corvane-server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
[ "$(dpkg-query -W -f='${Status}' corvane-server)" = "deinstall ok config-files" ] || fail "not removed by dpkg -r"
for path in $(grep -v '/$' <<<"$contents"); do
  [ "$path" = /etc/default/corvane-server ] || [ ! -e "$path" ] || fail "dpkg -r left $path"
done
[ -f /etc/default/corvane-server ] || fail "dpkg -r removed the conffile (only a purge should)"

dpkg --purge corvane-server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
installed=""
status="$(dpkg-query -W -f='${Status}' corvane-server 2>/dev/null || true)"
case "$status" in ""|*not-installed) ;; *) fail "after --purge the package is still \"$status\"" ;; esac
for path in /etc/default/corvane-server /usr/share/doc/corvane-server /usr/share/corvane; do
  [ ! -e "$path" ] || fail "the purge left $path"
done
[ "$(systemd_state)" = "$state_before" ] || fail "systemd's unit state differs from before the install"
say "$name ($(du -k "$deb" | cut -f1) KiB): built, lintian clean, installed, ran, removed and purged"
