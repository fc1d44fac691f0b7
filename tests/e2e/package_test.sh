#!/usr/bin/env bash
# The release package as a user receives it: CPack makes it from the build,
# it is unpacked, its contents are checked, and the unpacked corvane.exe is
# started and closed under Wine.
#   package_test.sh BUILD_DIR VERSION SERVER_ADDRESS KEY_PAGE_URL START_AND_CLOSE_EXE
set -euo pipefail
build="$1" version="$2" server="$3" key_page="$4" start_and_close="$5"
root="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "package_test: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
folder="corvane-$version-win64"
zip="$work/out/$folder.zip"
[ -f "$zip" ] || fail "no $folder.zip: $(ls "$work/out")"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")

contents="$(cd "$work/unpacked" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')"
[ "$contents" = "./$folder ./$folder/README.txt ./$folder/corvane.exe " ] || fail "unexpected contents: $contents"

exe="$work/unpacked/$folder/corvane.exe"
[ -z "$(x86_64-w64-mingw32-nm "$exe" 2>/dev/null)" ] || fail "corvane.exe is not stripped (it has a symbol table)"

readme="$work/unpacked/$folder/README.txt"
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = "efbbbf" ] || fail "README.txt has no UTF-8 byte-order mark"
grep -q $'\r$' "$readme" || fail "README.txt does not have CR LF line ends"
for text in "Corvane $version" "$server" "$key_page" "获取Key" "查询" "== 中文 ==" "== English =="; do
  grep -qF "$text" "$readme" || fail "README.txt does not mention \"$text\""
done

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
code=0
"$root/scripts/wine-run" "$start_and_close" "$(windows_path "$exe")" || code=$?
[ "$code" -eq 0 ] || fail "the unpacked corvane.exe did not start and close cleanly (exit code $code)"
echo "package_test: $folder.zip holds README.txt and a stripped corvane.exe that starts and closes"
