#!/usr/bin/env bash
# Every Linux binary the release artifacts in dist/ carry (the folder, the wheel, the npm package's linux parts)
# loads on glibc 2.31: no symbol version newer than GLIBC_2.31 is asked for, and nothing is needed from the
# system beyond the C library's own files and zlib (TLS is inside FFmpeg, no OpenSSL).
set -euo pipefail
cd "$(dirname "$0")/.."
FLOOR=2.31
version=$(scripts/version.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "floor_test: $*" >&2; exit 1; }
system='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libz\.so\.1|ld-linux-(x86-64|aarch64)\.so\.[12])$'

checked=0
for a in dist/belmarun-audioextract-"$version"-linux-*.tar.gz dist/audioextract-"$version"-*manylinux*.whl \
         dist/belmarun-audioextract-"$version".tgz; do
    [ -f "$a" ] || continue
    case $a in *-debug.tar.gz) continue ;; esac
    dir=$work/$(basename "$a")
    mkdir "$dir"
    case $a in
    *.whl) /usr/bin/python3 -m zipfile -e "$a" "$dir" ;;
    *) tar -xzf "$a" -C "$dir" ;;
    esac
    while IFS= read -r f; do
        head -c 4 "$f" | grep -a "ELF" >/dev/null || continue
        [ "$(od -An -tx1 -j4 -N1 "$f" | tr -d ' ')" = 02 ] || continue  # 64-bit ELF; Windows files are not ELF
        newest=$(objdump -T "$f" | grep -o '(GLIBC_[0-9.]*)' | tr -d '()' | sed 's/GLIBC_//' | sort -V | tail -n1)
        [ -z "$newest" ] || [ "$(printf '%s\n%s\n' "$newest" "$FLOOR" | sort -V | tail -n1)" = "$FLOOR" ] ||
            fail "$(basename "$a"): ${f#"$dir"/} needs GLIBC_$newest"
        for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [[ $lib =~ $system || $lib =~ _belmarun\.so\.[0-9]+$ ]] || fail "$(basename "$a"): ${f#"$dir"/} needs $lib"
        done
        checked=$((checked + 1))
    done < <(find "$dir" -type f \( -name '*.so*' -o -name '*.node' -o -path '*/bin/*' \))
done
[ "$checked" -gt 0 ] || fail "no Linux binaries in dist/"
echo "floor_test: $checked binaries need glibc $FLOOR at most, and nothing but the C library and zlib"
