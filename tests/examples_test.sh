#!/usr/bin/env bash
# The C, plugin and C# examples a prefix carries (share/doc/belmarun-audioextract/examples), built as their
# comments say against an installed prefix or the unpacked release folder, and run with an empty
# environment (the C++ one is tests/cmake_consumer.sh's):
#   tests/examples_test.sh PREFIX MEDIA WORKDIR
# MEDIA is a file with an AAC stream. C# needs Mono (scripts/setup.sh csharp); without mcs it is left out
# unless AE_REQUIRE_CSHARP=1.
set -euo pipefail
prefix=$1 media=$2 work=$3
fail() { echo "examples_test: $*" >&2; exit 1; }
codec() { ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$1"; }
mkdir -p "$work"
cp -r "$prefix/share/doc/belmarun-audioextract/examples/." "$work/"

echo "== C, built by its Makefile with pkg-config: a copy, and a copy from a FIFO cancelled by Ctrl-C"
make -s -C "$work/c" PREFIX="$prefix" CFLAGS="-O2 -Wall -Wextra -Werror" >/dev/null || fail "make"
env -i "$work/c/extract" "$media" "$work/c/out.m4a" > "$work/c/result.txt" 2>/dev/null ||
    fail "extract: $(cat "$work/c/result.txt")"
[ "$(codec "$work/c/out.m4a")" = aac ] || fail "the C example wrote no AAC"
mkfifo "$work/c/in.fifo"
exec 3<>"$work/c/in.fifo"  # held open for writing, never written: the copy waits in its read
env -i "$work/c/extract" "$work/c/in.fifo" "$work/c/fifo.mka" >/dev/null 2>"$work/c/progress.txt" &
pid=$!
for _ in $(seq 300); do  # until it reports progress: its handler is set, the copy waits in its read
    [ -s "$work/c/progress.txt" ] && break
    sleep 0.1
done
[ -s "$work/c/progress.txt" ] || fail "no progress from the FIFO copy"
kill -INT "$pid"
rc=0; wait "$pid" || rc=$?
exec 3>&-
[ "$rc" = 130 ] || fail "Ctrl-C: exit $rc, not 130"
[ -z "$(find "$work/c" -name '*fifo*mka*' -print -quit)" ] || fail "Ctrl-C left $(ls "$work/c")"

echo "== the plugin host: load, copy, unload; load again, turn off mid-copy"
cc -std=c99 -Wall -Wextra -Werror "$work/plugin/plugin_host.c" -I"$prefix/include" -ldl -o "$work/plugin/plugin_host"
env -i "$work/plugin/plugin_host" "$prefix/lib" "$media" "$work/plugin/out.m4a" > "$work/plugin/out.txt" 2>&1 ||
    fail "plugin host: $(cat "$work/plugin/out.txt")"
[ "$(codec "$work/plugin/out.m4a")" = aac ] || fail "the plugin host wrote no AAC"

if command -v mcs >/dev/null && command -v mono >/dev/null; then
    echo "== C#, under Mono, the library found through the dllmap"
    (cd "$work/csharp" && mcs -nologo -warnaserror -out:extract.exe ./*.cs) || fail "mcs"
    sed -i "s|/opt/belmarun-audioextract|$prefix|" "$work/csharp/extract.exe.config"
    env -i HOME="$work" "$(command -v mono)" "$work/csharp/extract.exe" "$media" "$work/csharp/out.m4a" \
        > "$work/csharp/out.txt" 2>&1 || fail "C#: $(cat "$work/csharp/out.txt")"
    grep -E '^#[0-9]+ aac ' "$work/csharp/out.txt" >/dev/null || fail "C#'s probe: $(cat "$work/csharp/out.txt")"
    grep -F ': aac, ' "$work/csharp/out.txt" >/dev/null || fail "C#'s result: $(cat "$work/csharp/out.txt")"
    [ "$(codec "$work/csharp/out.m4a")" = aac ] || fail "the C# example wrote no AAC"
elif [ "${AE_REQUIRE_CSHARP:-0}" = 1 ]; then
    fail "no Mono (scripts/setup.sh csharp)"
else
    echo "examples_test: no Mono: the C# example is left out"
fi
echo "examples_test: ok"
