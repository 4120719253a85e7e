#!/usr/bin/env bash
# Installs the Debian packages a job needs (as root), or prints the command to run.
#   scripts/setup.sh              what building and running the host needs
#   scripts/setup.sh GROUP...     that and the groups named: test (the suite), sanitize (ASan, UBSan, TSan and
#                                 the fuzzers), windows (cross-building, Wine, the MSVC check), chroot, arm64
#                                 (the arm64 release's tools, and qemu-user to run it), python
#                                 (the wheel, Dask, mypy), node (Node.js and npm: Debian's, where the
#                                 machine has none), csharp (Mono, for the C# wrapper and example), check (the
#                                 linters), bench
#   scripts/setup.sh --test       every group the test command uses
set -euo pipefail
. "$(dirname "$0")/toolchain.sh"
PACKAGES=(g++ cmake make pkg-config libavformat-dev libavcodec-dev libavutil-dev ffmpeg
          nlohmann-json3-dev libcli11-dev)
group() {
    case $1 in
    test) PACKAGES+=(libgtest-dev python3 python3-pytest tmux time openssl) ;;
    sanitize) PACKAGES+=("clang-$AE_CLANG_VERSION" "libclang-rt-$AE_CLANG_VERSION-dev") ;;
    windows) PACKAGES+=(g++-mingw-w64-x86-64-posix mingw-w64-tools nasm libz-mingw-w64-dev wine wine64
                        "clang-$AE_CLANG_VERSION" "lld-$AE_CLANG_VERSION" "llvm-$AE_CLANG_VERSION") ;;
    chroot) PACKAGES+=(mmdebstrap) ;;
    arm64) PACKAGES+=(binutils-aarch64-linux-gnu qemu-user-static binfmt-support arch-test mmdebstrap) ;;
    python) PACKAGES+=(python3 python3-pytest python3-distributed python3-tqdm python3-venv python3-setuptools
                       python3-wheel mypy) ;;
    csharp) PACKAGES+=(mono-mcs mono-runtime) ;;
    check) PACKAGES+=(shellcheck mypy python3 python3-distributed "clang-format-$AE_CLANG_VERSION") ;;
    bench) PACKAGES+=(python3 python3-distributed python3-tqdm mmdebstrap) ;;
    node) NEED_NODE=1 ;;
    --test) for g in test sanitize windows chroot arm64 python node csharp check; do group "$g"; done ;;
    --bench) group bench ;;
    *) echo "setup.sh: no group $1" >&2; exit 2 ;;
    esac
}
NEED_NODE=
for g in "$@"; do group "$g"; done
# A Node installed otherwise (NodeSource's nodejs carries its own npm, which Debian's npm would conflict with;
# nvm's) is kept; Debian 12's is Node 18, the package's floor.
if [ -n "$NEED_NODE" ]; then
    command -v node >/dev/null || PACKAGES+=(nodejs)
    command -v npm >/dev/null || PACKAGES+=(npm)
fi
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
echo "setup: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
