#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a host would: the installed command-line host,
# and a C program built from the installed header and pkg-config file.
set -euo pipefail
build=$1
version=$2  # the project version the build was configured with
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name belmarun-audioextract.so -not -path "*-packages/*")")
test -f "$prefix/include/audioextract.h"
test -f "$libdir/pkgconfig/belmarun-audioextract.pc"

"$prefix/bin/audioextract" --version | grep "^audioextract $version (libavformat " >/dev/null

cat > "$prefix/host.c" <<C
#include <stdio.h>
#include <string.h>
#include "audioextract.h"
int main(void)
{
    const char *v = audioextract_version();
    printf("%s\\n", v);
    return strncmp(v, "$version (", strlen("$version (")) != 0 || audioextract_status(0) != -1;
}
C
export PKG_CONFIG_PATH="$libdir/pkgconfig"
read -ra link <<< "$(pkg-config --cflags --libs belmarun-audioextract)"
cc -std=c99 -Wall -Werror "$prefix/host.c" -o "$prefix/host" "${link[@]}"
LD_LIBRARY_PATH="$libdir" "$prefix/host"
# The README's C program, built the same way, copies the audio of a movie; the loader finds the library
# the installed way, by its SONAME (libbelmarun-audioextract.so.1) in the library folder.
awk '/^```c$/ {f = 1; next} /^```$/ && f {exit} f' "$(dirname "$0")/../README.md" > "$prefix/example.c"
cc -std=c99 -D_DEFAULT_SOURCE -Wall -Werror "$prefix/example.c" -o "$prefix/example" "${link[@]}"
readelf -d "$prefix/example" | grep -F "[libbelmarun-audioextract.so.1]" >/dev/null
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:duration=1 -f lavfi -i sine=duration=1 -c:v mpeg4 \
    -c:a aac "$prefix/talk.mp4"
(cd "$prefix" && LD_LIBRARY_PATH="$libdir" ./example) | tail -n1 | grep '"ok":true' >/dev/null
test -s "$prefix/talk.m4a"
# A CMake project takes the installed package, and after the prefix moves, it takes it from there.
"$(dirname "$0")/cmake_consumer.sh" "$prefix" "$prefix/talk.mp4" "$prefix/consumer"
# The Python package, installed beside them, loads the module it carries.
pydir=$(dirname "$(find "$prefix" -path '*dist-packages/audioextract/__init__.py')")
(cd / && PYTHONPATH=$(dirname "$pydir") /usr/bin/python3 -c 'import audioextract; print(audioextract.version())') |
    grep "^$version (libavformat " >/dev/null
echo "install: ok"
