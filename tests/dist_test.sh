#!/usr/bin/env bash
# The Linux release artifacts (scripts/dist.sh puts them in dist/) as a host takes them:
#   - every binary in the folder resolves its libraries (what it may need from the system is floor_test.sh's);
#     the module exports the eight calls and nothing else; they are stripped, their debug information apart;
#   - the folder, unpacked elsewhere, works from there with an empty environment: its host probes and
#     extracts; the README's C program and the folder's examples (C, C++ with CMake, C#) build against it
#     as their comments say, and run;
#   - the wheel installs with pip --no-index into a fresh venv in a Debian 12 chroot that has no FFmpeg,
#     and extracts there; in Debian 11 (glibc 2.31, no FFmpeg, no OpenSSL 3) the folder's host and the wheel
#     probe and extract (the chroots are skipped with AE_SKIP_CHROOT=1).
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(scripts/version.sh)
name=belmarun-audioextract-$version-linux-x86_64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dist_test: $*" >&2; exit 1; }

mkdir "$work/unpacked" "$work/elsewhere"
tar -xzf "dist/$name.tar.gz" -C "$work/unpacked"
tar -xzf "dist/$name-debug.tar.gz" -C "$work/unpacked"
mv "$work/unpacked/$name" "$work/elsewhere/audioextract"  # the folder does not depend on its name or place
top=$work/elsewhere/audioextract
module=$top/lib/belmarun-audioextract.so

# What each binary needs from the system (and its glibc) is tests/floor_test.sh's, over every artifact.
echo "== the binaries resolve inside the folder, stripped, their debug information apart"
binaries=("$(readlink -f "$module")" "$top"/lib/lib*_belmarun.so.* "$top/bin/audioextract")
# The library hosts link and the name they load are one file.
[ "$(readlink -f "$top/lib/libbelmarun-audioextract.so")" = "$(readlink -f "$module")" ] &&
    [ "$(readlink -f "$top/lib/libbelmarun-audioextract.so.1")" = "$(readlink -f "$module")" ] ||
    fail "the library's names do not lead to one file"
readelf -d "$module" | grep -F "Library soname: [libbelmarun-audioextract.so.1]" >/dev/null || fail "no SONAME"
for f in "${binaries[@]}"; do
    # Resolved: the bundled libraries from the folder itself, nothing missing.
    ldd "$f" | grep "not found" >/dev/null && fail "$(basename "$f"): $(ldd "$f" | grep "not found")"
    ldd "$f" | awk '/_belmarun/ {print $3}' | xargs -r realpath | grep -v "^$top/lib/" &&
        fail "$(basename "$f") takes FFmpeg from elsewhere"
    readelf -S "$f" | grep '\.debug_info' >/dev/null && fail "$(basename "$f") is not stripped"
    debug=$work/unpacked/$name-debug/$(basename "$f").debug
    readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "no debug information for $(basename "$f")"
    readelf --string-dump=.gnu_debuglink "$f" | grep "$(basename "$debug")" >/dev/null || fail "$(basename "$f") has no debuglink"
done
exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
want=$(awk '/^ *audioextract_/ {sub(/;/, ""); print $1}' src/exports.map | sort)  # the eight calls
[ "$exports" = "$want" ] || fail "the module exports: $exports"

echo "== the folder's host, run from elsewhere with an empty environment"
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -c:a aac "$work/in.m4a"
head -c 4096 "$work/in.m4a" > "$work/no_index.m4a"  # its index is at the end: FFmpeg logs why it gives up
host() { env -i "$top/bin/audioextract" "$@"; }
host --version | grep "^audioextract $version (libavformat " >/dev/null || fail "--version: $(host --version)"
host probe "$work/in.m4a" | grep "audio aac" >/dev/null || fail "probe: $(host probe "$work/in.m4a")"
host extract "$work/in.m4a" "$work/out.mka" --quiet
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/out.mka")" = aac ] || fail "extract"

echo "== the README's C program, built with its own line against the folder, run with an empty environment"
awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on' README.md > "$work/talk.c"
build=$(awk '/^```sh$/ {on = 1; next} on && /^cc talk.c / {print; exit}' README.md)
[ -s "$work/talk.c" ] && [ -n "$build" ] || fail "no C program and build line in the README"
(cd "$work" && bash -euc "${build//\/opt\/belmarun-audioextract/$top}") || fail "the README's build line"
(cd "$work" && env -i ./talk in.m4a talk-out.m4a > talk.txt) || fail "the README's program: $(cat "$work/talk.txt")"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/talk-out.m4a")" = aac ] ||
    fail "the README's program wrote no AAC"

echo "== a CMake project with find_package and the C++ header, against the folder, and again after it moved"
tests/cmake_consumer.sh "$top" "$work/in.m4a" "$work/consumer"

echo "== the examples the folder carries: C with pkg-config, a plugin host, C# under Mono"
tests/examples_test.sh "$top" "$work/in.m4a" "$work/examples"

if [ "${AE_SKIP_CHROOT:-0}" != 1 ]; then
    echo "== the wheel in a fresh venv, in Debian 12 without FFmpeg"
    cp dist/audioextract-"$version"-py3-none-manylinux_*_x86_64.whl "$work/"
    rm -f "$work/out.mka"
    AE_CHROOT_BIND=$work AE_CHROOT_COMMAND='
        tests/absent.sh lib:libavformat
        python3 -m venv /tmp/venv
        /tmp/venv/bin/pip install -q --no-index /bind/*.whl
        cd /tmp && /tmp/venv/bin/python -m audioextract extract /bind/in.m4a /bind/out.mka --quiet
        /tmp/venv/bin/python -c "import audioextract; print(audioextract.probe(\"/bind/out.mka\").audio_streams[0].codec)"
        rm -rf /tmp/venv' scripts/chroot.sh bookworm-bare > "$work/chroot.txt" 2>&1 ||
        { cat "$work/chroot.txt"; fail "the wheel in the chroot"; }
    [ "$(tail -n1 "$work/chroot.txt")" = aac ] || { cat "$work/chroot.txt"; fail "the wheel's probe"; }
    [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/out.mka")" = aac ] || fail "the wheel's extract"

    echo "== Debian 11 (glibc 2.31, no FFmpeg, no OpenSSL 3): the folder's host, and the wheel in a fresh venv"
    AE_CHROOT_BIND=$work AE_CHROOT_COMMAND='
        tests/absent.sh lib:libavformat lib:libssl.so.3
        /bind/elsewhere/audioextract/bin/audioextract probe /bind/in.m4a
        /bind/elsewhere/audioextract/bin/audioextract extract /bind/in.m4a /bind/bullseye-host.mka --quiet
        python3 -m venv /tmp/venv
        /tmp/venv/bin/pip install -q --no-index /bind/*.whl
        cd /tmp && /tmp/venv/bin/python -m audioextract extract /bind/in.m4a /bind/bullseye-wheel.mka --quiet
        /tmp/venv/bin/python -m audioextract --verbose probe /bind/no_index.m4a 2>&1 | grep "moov atom not found"
        rm -rf /tmp/venv' scripts/chroot.sh bullseye-bare > "$work/chroot.txt" 2>&1 ||
        { cat "$work/chroot.txt"; fail "Debian 11"; }
    grep "audio aac" "$work/chroot.txt" >/dev/null || { cat "$work/chroot.txt"; fail "the host's probe in Debian 11"; }
    for out in bullseye-host bullseye-wheel; do
        [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/$out.mka")" = aac ] || fail "$out"
    done
fi
echo "dist: ok"
