#!/usr/bin/env bash
# Every test, each stage of scripts/ci in order (scripts/ci --list names them): the checks (shellcheck,
# formatting, mypy, tsc); the suite natively (Debian 12, FFmpeg 5.1); the Windows DLL under Wine; the suite
# under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer; the fuzzers for a bounded
# time; the suite against FFmpeg 9 in a Debian unstable chroot and against FFmpeg 7.1 in a Debian 13 chroot;
# then against the bundled FFmpeg 9 natively, and the release artifacts built on it (the Linux folder, the
# wheel, the npm package) as hosts take them, on Debian 12 and 11, the arm64 ones in Debian 11 for arm64 under
# qemu-user, the npm package on Windows too (Windows' node.exe under Wine), and the licence notices every
# artifact carries.
#   AE_SKIP_WINDOWS=1, AE_SKIP_SANITIZERS=1, AE_SKIP_FUZZ=1, AE_SKIP_CHROOTS=1, AE_SKIP_BUNDLED=1 leave stages
#   out; AE_FUZZ_SECONDS sets the fuzz time. One stage alone: scripts/ci STAGE.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/ci all
