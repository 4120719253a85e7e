#!/usr/bin/env bash
# The C++ example the prefix carries (a CMake project: find_package(belmarun-audioextract CONFIG) and the
# C++ header), built and run against an installed prefix or the unpacked release folder:
#   tests/cmake_consumer.sh PREFIX MEDIA WORKDIR
# It configures, builds and runs (with an empty environment: the build's run path finds the library);
# then the prefix moves elsewhere and the project, configured again, builds and runs from there. The prefix
# is moved back at the end.
set -euo pipefail
prefix=$1 media=$2 work=$3
fail() { echo "cmake_consumer: $*" >&2; exit 1; }
examples=$prefix/share/doc/belmarun-audioextract/examples
[ -f "$examples/cpp/CMakeLists.txt" ] || fail "no C++ example in $examples"
mkdir -p "$work"
cp -r "$examples/cpp" "$work/src"
try() {  # try PREFIX NAME: configure, build and run against PREFIX
    cmake -S "$work/src" -B "$work/$2" -DCMAKE_PREFIX_PATH="$1" >/dev/null || fail "configure against $1"
    cmake --build "$work/$2" >/dev/null || fail "build against $1"
    mkdir -p "$work/$2-out"
    env -i "$work/$2/extract_all" "$work/$2-out" "$media" > "$work/$2.txt" 2>&1 ||
        fail "run against $1: $(cat "$work/$2.txt")"
    grep -E "^$work/$2-out/.*: done, [1-9][0-9]* packets$" "$work/$2.txt" >/dev/null ||
        fail "run against $1: $(cat "$work/$2.txt")"
}
try "$prefix" first
moved=$prefix-moved
mv "$prefix" "$moved"
trap 'mv "$moved" "$prefix"' EXIT
case $work in "$prefix"/*) work=$moved/${work#"$prefix"/} ;; esac
case $media in "$prefix"/*) media=$moved/${media#"$prefix"/} ;; esac
try "$moved" again
echo "cmake_consumer: ok"
