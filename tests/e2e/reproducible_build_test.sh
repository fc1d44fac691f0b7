#!/usr/bin/env bash
# Two clean builds of one source in two different folders give the same
# corvane.exe and the same release zip, byte for byte. The source (its files as
# they are now, git-ignored ones left out) is copied to two folders of
# different path lengths; each copy is configured with the windows preset,
# builds corvane.exe alone and packs the zip. ccache is off for both: a shared
# cache could hand both builds the same objects and hide a difference.
#   reproducible_build_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
fail() { echo "reproducible_build_test: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Both builds are dated by the source's last commit, as two clones would be.
epoch="$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 1797000000)"

copy_source() {
  mkdir -p "$1"
  if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1"
  else
    (cd "$source" && tar --exclude=./build --exclude=./data -cf - .) | tar -xf - -C "$1"
  fi
}

build() {
  local tree="$1/build/windows"
  (
    cd "$1"
    unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
    export CCACHE_DISABLE=1 SOURCE_DATE_EPOCH="$epoch"
    # cpack's install builds only what it installs, not every test program.
    cmake --preset windows -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$1.log" 2>&1 &&
      cmake --build "$tree" --target corvane -j2 >>"$1.log" 2>&1 &&
      cpack --config "$tree/CPackConfig.cmake" -B "$1-package" >>"$1.log" 2>&1
  ) || { tail -n 30 "$1.log" >&2; fail "the build in $1 failed"; }
}

first="$work/a"
second="$work/second-build-in-a-longer-folder"
# Both copies first, so that both builds are of the same files.
copy_source "$first"
copy_source "$second"
build "$first"
build "$second"

exe=build/windows/ui/app/corvane.exe
cmp "$first/$exe" "$second/$exe" || fail "the two builds' corvane.exe differ"
zips=("$first-package"/*.zip)
[ "${#zips[@]}" -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one zip, found: $(ls "$first-package")"
zip="${zips[0]##*/}"
if ! cmp "$first-package/$zip" "$second-package/$zip"; then
  python3 -c 'import sys, zipfile
for path in sys.argv[1:]:
    for i in zipfile.ZipFile(path).infolist():
        print(path, i.filename, i.date_time, oct(i.external_attr >> 16), i.CRC, i.extra.hex())' \
    "$first-package/$zip" "$second-package/$zip" >&2
  fail "the two builds' $zip differ"
fi
for folder in "$first-package" "$second-package"; do
  (cd "$folder" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS in $folder does not match"
done
echo "reproducible_build_test: two builds in two folders: the same corvane.exe and $zip," \
  "sha256 $(sha256sum "$first-package/$zip" | cut -d' ' -f1)"
