#!/usr/bin/env bash
# Each release artifact in dist/ (the Linux folders, the wheels, the npm package, the Windows zip: those made)
# carries what the licences ask of it: this project's MIT licence, the third-party notices, FFmpeg's LGPL
# text, and for every FFmpeg build inside it a notice whose configure line is the one that build's libavutil
# records, and whose source tarball, named with its SHA-256, lies beside the artifacts in dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(scripts/version.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "notice_test: $*" >&2; exit 1; }

artifacts=()
for a in dist/belmarun-audioextract-"$version"-linux-{x86_64,aarch64}.tar.gz dist/audioextract-"$version"-*.whl \
         dist/belmarun-audioextract-"$version".tgz dist/belmarun-audioextract-"$version"-windows-x86_64.zip; do
    [ -f "$a" ] && artifacts+=("$a")
done
[ ${#artifacts[@]} -gt 0 ] || fail "no artifacts in dist/"

for a in "${artifacts[@]}"; do
    dir=$work/$(basename "$a")
    mkdir "$dir"
    case $a in
    *.zip | *.whl) /usr/bin/python3 -m zipfile -e "$a" "$dir" ;;
    *) tar -xzf "$a" -C "$dir" ;;
    esac
    grep -rl --include=LICENSE "^MIT License" "$dir" >/dev/null || fail "$a: no MIT licence"
    [ -n "$(find "$dir" -name THIRD-PARTY-NOTICES.md)" ] || fail "$a: no THIRD-PARTY-NOTICES.md"
    mapfile -t notices < <(find "$dir" -name FFMPEG-NOTICE.txt)
    [ ${#notices[@]} -gt 0 ] || fail "$a: no FFmpeg notice"
    # Each FFmpeg build inside, found by its libavutil, is described by one of the notices.
    mapfile -t avutils < <(find "$dir" -name 'libavutil*.so.*' -o -name 'avutil-*.dll')
    [ ${#avutils[@]} -gt 0 ] || fail "$a: no libavutil"
    for lib in "${avutils[@]}"; do
        configured=$(strings -n 8 "$lib" | awk '/^--prefix=/ && !n++')
        [ -n "$configured" ] || fail "$lib: no configure line"
        grep -lxF "    $configured" "${notices[@]}" >/dev/null || fail "$a: no notice gives $(basename "$lib")'s configure line"
    done
    for n in "${notices[@]}"; do
        [ -f "$(dirname "$n")/COPYING.LGPLv2.1" ] || fail "$n: no LGPL text beside it"
        tarball=$(grep -o 'ffmpeg-[0-9.]*-source\.tar\.xz' "$n" | awk 'NR == 1')
        [ -f "dist/$tarball" ] || fail "$n names dist/$tarball, which is not there"
        grep "SHA-256 $(sha256sum "dist/$tarball" | cut -d' ' -f1)" "$n" >/dev/null || fail "$n: the SHA-256 is not $tarball's"
        grep "^Replacing them:" "$n" >/dev/null || fail "$n: no word on replacing the libraries"
    done
    # The licences the artifact declares are those of what it carries: this project's and, for each FFmpeg
    # build, the one its notice names, which must be what its licence text and its TLS library make it.
    carried=MIT
    for n in "${notices[@]}"; do
        named=$(sed -n 's/^SPDX-License-Identifier: //p' "$n")
        expect=LGPL-2.1-or-later
        if grep -q "Lesser General Public License, version 3 or later" "$n"; then expect=LGPL-3.0-or-later; fi
        if [ -f "$(dirname "$n")/mbedtls-LICENSE" ]; then expect="$expect AND Apache-2.0"; fi
        [ "$named" = "$expect" ] || fail "$n: names \"$named\", carries $expect"
        carried="$carried AND $named"
    done
    case $a in
    *.whl) declared=$(sed -n 's/^License\(-Expression\)\{0,1\}: //p' "$dir"/*.dist-info/METADATA) ;;
    *.tgz) declared=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["license"])' \
                          "$dir/package/package.json") ;;
    *) declared=$(find "$dir" -maxdepth 2 -name README.txt -exec sed -n 's/^Licences of everything in this folder (SPDX): //p' {} +) ;;
    esac
    terms() { echo "$1" | tr -d '()' | sed 's/ AND /\n/g' | sort -u; }
    [ "$(terms "$declared")" = "$(terms "$carried")" ] || fail "$a declares \"$declared\" and carries $carried"
    echo "$(basename "$a"): ${#notices[@]} notice(s), ${#avutils[@]} FFmpeg build(s), $declared"
done
echo "notice_test: ok"
