#!/usr/bin/env bash
# The linux-arm64 release artifacts (scripts/dist.sh linux-arm64, and the npm tarball) in Debian 11 for arm64
# (glibc 2.31, no FFmpeg), run under qemu-user:
#   - the folder's host probes and extracts every file of the suite's media as the x86_64 folder's host does:
#     the same probe reports, the same exit codes and messages, the same outputs, whose packets (timestamps,
#     sizes, flags and payload hashes, read by ffprobe) are equal;
#   - the wheel installs into a fresh venv of the arm64 Python and extracts;
#   - the npm package, unpacked into a fresh project, takes its prebuilt linux-arm64 addon and extracts under
#     Node's own arm64 build (Debian 11's Node 12 lacks Node-API 8).
# A focused subset by design: emulation is slow, and the whole suite runs natively on the same sources.
set -euo pipefail
cd "$(dirname "$0")/.."
. node/release.sh
version=$(scripts/version.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "arm64_test: $*" >&2; exit 1; }
for a in dist/belmarun-audioextract-"$version"-linux-x86_64.tar.gz dist/belmarun-audioextract-"$version"-linux-aarch64.tar.gz; do
    [ -f "$a" ] || fail "no $a (scripts/dist.sh linux and linux-arm64)"
done

mkdir -p "$work/x86" "$work/arm" "$work/out-x86" "$work/out-arm"
tar -xzf dist/belmarun-audioextract-"$version"-linux-x86_64.tar.gz -C "$work/x86" --strip-components=1
tar -xzf dist/belmarun-audioextract-"$version"-linux-aarch64.tar.gz -C "$work/arm" --strip-components=1
[ "$(od -An -tx1 -j18 -N1 "$work/arm/lib/belmarun-audioextract.so" | tr -d ' ')" = b7 ] ||
    fail "the aarch64 folder's module is not an arm64 ELF file"
tests/make_media.sh "$work/media" >/dev/null
files=$(find "$work/media" -mindepth 1 -maxdepth 1 -type f ! -name '*.png' ! -name '*.ttf' ! -name '*.srt' \
    -printf '%f\n' | sort)

# run_all HOST OUTDIR ROOTED_MEDIA: each file probed (report and exit code) and all its audio extracted.
script='host=$1 out=$2 media=$3; shift 3
for f in "$@"; do
    "$host" probe --json "$media/$f" > "$out/$f.probe" 2>&1; echo "rc=$?" >> "$out/$f.probe"
    mkdir "$out/$f.d"
    "$host" extract-all "$media/$f" "$out/$f.d" --quiet > "$out/$f.extract" 2>&1; echo "rc=$?" >> "$out/$f.extract"
done'
echo "== the x86_64 folder's host, here"
# shellcheck disable=SC2086
sh -c "$script" sh "$work/x86/bin/audioextract" "$work/out-x86" "$work/media" $files
echo "== the aarch64 folder's host, in Debian 11 for arm64 under qemu-user"
AE_CHROOT_BIND=$work AE_CHROOT_COMMAND="sh -c '$script' sh /bind/arm/bin/audioextract /bind/out-arm /bind/media $(echo $files)" \
    scripts/chroot.sh bullseye-arm64 >/dev/null

ffprobe=$(scripts/ffmpeg.sh linux)/bin/ffprobe  # the same FFmpeg 9 as both folders
packets() { "$ffprobe" -v error -show_entries packet=stream_index,pts,dts,duration,size,flags,data_hash -show_data_hash MD5 -of csv "$1"; }
compared=0
for f in $files; do
    # The reports name the media by their paths, which differ only in their folder.
    sed "s|$work/media|/bind/media|g; s|$work/out-x86|/bind/out-arm|g" "$work/out-x86/$f.probe" | cmp -s - "$work/out-arm/$f.probe" ||
        fail "probe of $f differs: $(cat "$work/out-x86/$f.probe") / $(cat "$work/out-arm/$f.probe")"
    # extract-all runs the streams at once: each says its line when it ends, in whatever order they end.
    sed "s|$work/media|/bind/media|g; s|$work/out-x86|/bind/out-arm|g" "$work/out-x86/$f.extract" | sort |
        cmp -s - <(sort "$work/out-arm/$f.extract") ||
        fail "extract-all of $f differs: $(cat "$work/out-x86/$f.extract") / $(cat "$work/out-arm/$f.extract")"
    [ "$(ls "$work/out-x86/$f.d")" = "$(ls "$work/out-arm/$f.d")" ] || fail "extract-all of $f wrote other files"
    for o in "$work/out-x86/$f.d"/*; do
        [ -e "$o" ] || continue
        [ "$(packets "$o")" = "$(packets "$work/out-arm/$f.d/$(basename "$o")")" ] ||
            fail "the packets of $(basename "$o") differ between x86_64 and arm64"
        compared=$((compared + 1))
    done
done
[ "$compared" -gt 20 ] || fail "only $compared outputs compared"
echo "arm64 host: $(echo "$files" | wc -l) files probed and extracted as on x86_64, $compared outputs' packets equal"

echo "== the wheel in a fresh venv of Debian 11's arm64 Python"
wheel=$(ls dist/audioextract-"$version"-py3-none-manylinux_*_aarch64.whl)
cp "$wheel" "$work/"
cp "$work/media/three_audio.mkv" "$work/in.mkv"
AE_CHROOT_BIND=$work AE_CHROOT_COMMAND="python3 -m venv /tmp/venv && /tmp/venv/bin/pip install -q --no-index /bind/$(basename "$wheel") &&
    cd /tmp && /tmp/venv/bin/python -c \"
import audioextract as ae
p = ae.probe('/bind/in.mkv')
r = ae.extract('/bind/in.mkv', '/bind/wheel.m4a', p.audio().index)
print(r.packets_written)
\" > /bind/wheel.txt" scripts/chroot.sh bullseye-arm64 >/dev/null
[ "$(cat "$work/wheel.txt")" = "$(packets "$work/wheel.m4a" | wc -l)" ] && [ "$(cat "$work/wheel.txt")" -gt 0 ] ||
    fail "the wheel's extraction: $(cat "$work/wheel.txt")"

echo "== the npm package with Node $NODE_RELEASE for arm64"
node_dir=$(node_release linux-arm64)
mkdir -p "$work/project/node_modules"
tar -xzf "dist/belmarun-audioextract-$version.tgz" -C "$work/project/node_modules"
mv "$work/project/node_modules/package" "$work/project/node_modules/belmarun-audioextract"
[ -f "$work/project/node_modules/belmarun-audioextract/prebuilds/linux-arm64/node.napi.node" ] ||
    fail "the npm tarball carries no linux-arm64 addon"
cat > "$work/project/check.js" <<'JS'
const ae = require('belmarun-audioextract');
(async () => {
  const p = await ae.probe('/bind/in.mkv');
  const r = await ae.extract('/bind/in.mkv', '/bind/node.m4a', { stream: p.audioStreams[0].index });
  require('fs').writeFileSync('/bind/node.txt', String(r.packetsWritten));
})().catch((e) => { require('fs').writeFileSync('/bind/node.txt', String(e)); process.exit(1); });
JS
AE_CHROOT_BIND=$work AE_CHROOT_SAME=$node_dir AE_CHROOT_COMMAND="cd /bind/project/node_modules/belmarun-audioextract &&
    $node_dir/bin/node install.js && cd /bind/project && $node_dir/bin/node check.js" \
    scripts/chroot.sh bullseye-arm64 >/dev/null || fail "Node: $(cat "$work/node.txt" 2>/dev/null)"
[ ! -e "$work/project/node_modules/belmarun-audioextract/build" ] || fail "the install script built from source"
[ "$(cat "$work/node.txt")" = "$(packets "$work/node.m4a" | wc -l)" ] || fail "Node's extraction: $(cat "$work/node.txt")"
echo "arm64_test: ok"
