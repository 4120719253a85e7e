#!/usr/bin/env bash
# A CMake project that takes the library as its users do, with find_package(belmarun-audioextract CONFIG)
# and the C++ header, against an installed prefix or the unpacked release folder:
#   tests/cmake_consumer.sh PREFIX MEDIA WORKDIR
# It configures, builds and runs (with an empty environment: the build's run path finds the library);
# then the prefix moves elsewhere and the project, configured again, builds and runs from there. The prefix
# is moved back at the end.
set -euo pipefail
prefix=$1 media=$2 work=$3
fail() { echo "cmake_consumer: $*" >&2; exit 1; }
mkdir -p "$work/src"
cat > "$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer CXX)
find_package(belmarun-audioextract 1 CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_compile_features(consumer PRIVATE cxx_std_17)
target_link_libraries(consumer PRIVATE belmarun::audioextract)
CMAKE
cat > "$work/src/main.cpp" <<'CPP'
#include <audioextract.hpp>
#include <iostream>

int main(int argc, char **argv)
{
    namespace ae = audioextract;
    if (argc != 3)
        return 2;
    const ae::media_info info = ae::probe(argv[1]);
    const ae::audio_stream &a = info.audio_streams.at(0);
    const ae::session copy(argv[1], std::string(argv[2]) + "." + a.suggested_ext, a.index);
    std::cout << ae::result(copy).packets_written << " packets (header " << AE_VERSION_MAJOR << ")\n";
}
CPP
try() {  # try PREFIX NAME: configure, build and run against PREFIX
    cmake -S "$work/src" -B "$work/$2" -DCMAKE_PREFIX_PATH="$1" >/dev/null || fail "configure against $1"
    cmake --build "$work/$2" >/dev/null || fail "build against $1"
    env -i "$work/$2/consumer" "$media" "$work/$2-out" > "$work/$2.txt" 2>&1 ||
        fail "run against $1: $(cat "$work/$2.txt")"
    grep -E "^[1-9][0-9]* packets \(header 1\)$" "$work/$2.txt" >/dev/null || fail "run against $1: $(cat "$work/$2.txt")"
}
try "$prefix" first
moved=$prefix-moved
mv "$prefix" "$moved"
trap 'mv "$moved" "$prefix"' EXIT
case $work in "$prefix"/*) work=$moved/${work#"$prefix"/} ;; esac
case $media in "$prefix"/*) media=$moved/${media#"$prefix"/} ;; esac
try "$moved" again
echo "cmake_consumer: ok"
