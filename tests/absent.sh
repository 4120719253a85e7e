#!/bin/sh
# Fails when any named library or command is here: the bare roots stand for machines without them, and a
# test run in one proves nothing once they have crept in.
#   tests/absent.sh lib:libavformat lib:libssl.so.3 cmd:cc
set -eu
for want in "$@"; do
    case $want in
    lib:*)
        for f in /usr/lib/*-linux-gnu/"${want#lib:}"* /lib/*-linux-gnu/"${want#lib:}"*; do
            if [ -e "$f" ]; then echo "absent.sh: $f is installed here" >&2; exit 1; fi
        done ;;
    cmd:*)
        if command -v "${want#cmd:}" >/dev/null; then echo "absent.sh: ${want#cmd:} is installed here" >&2; exit 1; fi ;;
    *) echo "absent.sh: lib:NAME or cmd:NAME, not $want" >&2; exit 2 ;;
    esac
done
