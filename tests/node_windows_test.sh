#!/usr/bin/env bash
# The npm tarball (scripts/dist.sh node) as a Windows Node project takes it, run by Windows' node.exe under Wine
# in a prefix that says Windows 10 (node.exe refuses older ones; nothing skips its check here):
#   - unpacked into a fresh project as npm installs it, its install script finds the prebuilt win32-x64 addon;
#   - the package's own tests (node --test) run from the installed package, with the Windows FFmpeg's
#     ffprobe.exe as their oracle, from a current folder and PATH that hold neither the package nor FFmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."
. node/release.sh
version=$(scripts/version.sh)
tarball=$PWD/dist/belmarun-audioextract-$version.tgz
node_exe=$(node_release win-x64)/bin/node.exe
ffmpeg_prefix=$(scripts/ffmpeg.sh windows)
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "node_windows_test: $*" >&2; exit 1; }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

echo "== a Wine prefix that says Windows 10"
wine winecfg -v win10 >/dev/null 2>&1
(cd "$work" && timeout 300 wine "$node_exe" -e "require('fs').writeFileSync('v.txt', require('os').release())" \
    </dev/null >/dev/null 2>&1) || fail "node.exe did not start"
grep '^10\.' "$work/v.txt" >/dev/null || fail "the prefix says Windows $(cat "$work/v.txt" 2>/dev/null)"

echo "== the tarball unpacked into a fresh project; its install script, run by node.exe, takes the prebuilt addon"
mkdir -p "$work/project/node_modules"
tar -xzf "$tarball" -C "$work/project/node_modules"
mv "$work/project/node_modules/package" "$work/project/node_modules/belmarun-audioextract"
pkg=$work/project/node_modules/belmarun-audioextract
[ -f "$pkg/prebuilds/win32-x64/node.napi.node" ] && [ -f "$pkg/native/win32-x64/belmarun-audioextract.dll" ] ||
    fail "the tarball carries no win32-x64 addon or module"
(cd "$pkg" && timeout 300 wine "$node_exe" install.js </dev/null >"$work/install.txt" 2>&1) ||
    fail "the install script: $(cat "$work/install.txt")"
[ ! -e "$pkg/build" ] || fail "the install script built from source: $(cat "$work/install.txt")"

echo "== the package's tests, by node.exe $NODE_RELEASE"
cp -r node/test "$pkg/test"
media=$PWD/build-win/tests/media
[ -f "$media/long.mkv" ] || tests/make_media.sh "$media" >/dev/null
mkdir "$work/elsewhere"
cases=$PWD/tests/naming_cases.json  # the naming tests' table, from the project
# Under Wine node.exe cannot write to a Unix pipe: the results go to a file.
ffprobe=$(winpath "$ffmpeg_prefix/bin/ffprobe.exe")  # by full path: FFmpeg's DLLs stay off PATH
(cd "$work/elsewhere" && AE_MEDIA_DIR="$(winpath "$media")" AE_FFPROBE="$ffprobe" AE_NAMING_CASES="$(winpath "$cases")" timeout 1200 wine "$node_exe" --test --test-reporter=tap \
    --test-reporter-destination="$(winpath "$work/results.tap")" "$(winpath "$pkg/test")" \
    </dev/null >/dev/null 2>&1) || { cat "$work/results.tap" 2>/dev/null; fail "node --test failed"; }
grep -E '^# (tests|pass|fail|skipped)' "$work/results.tap"
grep '^# fail 0$' "$work/results.tap" >/dev/null || { cat "$work/results.tap"; fail "a test failed"; }
echo "node_windows_test: ok"
