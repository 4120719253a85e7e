#!/usr/bin/env bash
# Builds and tests the project inside a Debian chroot, against that release's FFmpeg.
#   scripts/chroot.sh unstable          FFmpeg 9: make or reuse the chroot, then build and run the suite in it
#   scripts/chroot.sh trixie            FFmpeg 7.1 (Debian 13), the same way
#   scripts/chroot.sh bookworm-bare     Debian 12 with Python, Node and no FFmpeg (where a self-contained wheel
#                                       and npm package must work): made or reused; run something in it with
#                                       AE_CHROOT_COMMAND
#   scripts/chroot.sh bookworm-fresh    a bare Debian 12 (minbase, with git as a clone needs it) standing for a
#                                       new machine: each run gets a throwaway layer over it and a copy of
#                                       the checkout (tracked files and .git) at /src, so nothing installed or
#                                       built there outlives the run; downloaded packages are kept apart
#   scripts/chroot.sh bullseye-build    Debian 11 (glibc 2.31, GCC 10) with what building the Linux release
#                                       needs: the released binaries are built here, so they load on any
#                                       glibc from 2.31 on
#   scripts/chroot.sh bullseye-bare     Debian 11 with Python and no FFmpeg or OpenSSL 3: where the release
#                                       artifacts must still work
#   scripts/chroot.sh bullseye-cross    Debian 11 with the cross toolchain for arm64 and arm64's zlib: the
#                                       linux-arm64 release is built here, on the same glibc floor
#   scripts/chroot.sh bullseye-arm64    Debian 11 for arm64 with Python, run under qemu-user: where the
#                                       linux-arm64 artifacts are tried
#   scripts/chroot.sh SUITE --create    only make (or refresh) the chroot
#   AE_CHROOT_COMMAND="..." scripts/chroot.sh SUITE   run that command in the checkout (/src) instead of the
#                                       suite (a full chroot builds first; AE_CHROOT_BIND=DIR is bound at /bind,
#                                       and AE_CHROOT_SAME=DIR at its own path)
# Each chroot lives outside the checkout (/var/tmp/belmarun-audioextract-NAME, or AE_CHROOT_ROOT) so a clean
# clone reuses it; it is rebuilt when its package list below changes.
set -euo pipefail

SUITE=${1:?usage: scripts/chroot.sh unstable|trixie|bookworm-bare|bookworm-fresh|bullseye-build|bullseye-bare|bullseye-cross|bullseye-arm64 [--create]}
SRC=$(cd "$(dirname "$0")/.." && pwd)
FULL="g++ cmake make pkg-config libavformat-dev libavcodec-dev libavutil-dev ffmpeg libgtest-dev \
nlohmann-json3-dev libcli11-dev python3 python3-pytest tmux ca-certificates python3-distributed python3-tqdm \
python3-venv python3-setuptools python3-wheel time mypy"
ARCHES=
case $SUITE in
unstable) NAME=sid; DIST=unstable; PACKAGES=$FULL ;;
trixie) NAME=trixie; DIST=trixie; PACKAGES=$FULL ;;
bookworm-bare) NAME=bookworm-bare; DIST=bookworm; PACKAGES="python3 python3-venv nodejs" ;;
bookworm-fresh) NAME=bookworm-fresh; DIST=bookworm; PACKAGES="ca-certificates git" ;;
bullseye-build) NAME=bullseye-build; DIST=bullseye
    PACKAGES="g++ cmake make pkg-config nasm zlib1g-dev python3 python3-setuptools binutils xz-utils" ;;
bullseye-bare) NAME=bullseye-bare; DIST=bullseye; PACKAGES="python3 python3-venv" ;;
bullseye-cross) NAME=bullseye-cross; DIST=bullseye; ARCHES=amd64,arm64
    PACKAGES="crossbuild-essential-arm64 gcc libc6-dev cmake make pkg-config zlib1g-dev:arm64 python3 python3-setuptools binutils xz-utils" ;;
bullseye-arm64) NAME=bullseye-arm64; DIST=bullseye; ARCHES=arm64; PACKAGES="python3 python3-venv" ;;
*) echo "chroot.sh: unknown suite $SUITE" >&2; exit 2 ;;
esac
ARCHES=${ARCHES:-amd64}
ROOT=${AE_CHROOT_ROOT:-/var/tmp/belmarun-audioextract-$NAME}
STAMP="$ROOT/.ae-packages"
. "$SRC/scripts/apt-mirror.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "chroot.sh: needs root (chroot, mount); run: sudo $0 $*" >&2
    exit 2
fi

unmount_all() {
    # Unmount whatever is below the chroot, deepest first.
    local m
    for m in $(awk -v r="$ROOT" '$2 ~ "^"r"/" {print $2}' /proc/mounts | sort -r); do
        umount -l "$m" 2>/dev/null || true
    done
}

# A root whose programs this machine cannot run natively runs them under qemu-user: the kernel hands them to
# qemu through binfmt_misc, mounted and told of qemu's formats here if nothing has done so yet.
foreign_ready() {
    case $ARCHES in amd64 | amd64,*) return 0 ;; esac
    grep -q '^binfmt_misc ' /proc/mounts || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || return 0
    # Installed in one transaction with binfmt-support, qemu-user-static's formats are left out of the
    # database (only /usr/share/binfmts has them), and enabling then fails: import them first.
    [ -e /var/lib/binfmts/qemu-aarch64 ] || update-binfmts --import qemu-aarch64
    update-binfmts --enable qemu-aarch64
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || {
        echo "chroot.sh: qemu-aarch64 could not be registered with binfmt_misc" >&2
        exit 1
    }
}

# What the root was made with: its packages, and its architectures where they are not this machine's alone.
stamp() {
    if [ "$ARCHES" = amd64 ]; then echo "$PACKAGES"; else echo "$ARCHES: $PACKAGES"; fi
}

create() {
    if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(stamp)" ]; then
        return 0
    fi
    local tools=mmdebstrap
    # A root of another architecture runs its programs under qemu-user, through binfmt_misc.
    case $ARCHES in amd64 | amd64,*) ;; *) tools="$tools qemu-user-static binfmt-support arch-test" ;; esac
    local have
    have=$(dpkg-query -W -f='${Status}\n' $tools 2>/dev/null | grep -c "install ok installed" || true)
    if [ "$have" != "$(echo $tools | wc -w)" ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $tools
    fi
    foreign_ready
    unmount_all
    if grep -q " $ROOT/" /proc/mounts; then
        echo "chroot.sh: something is still mounted below $ROOT; not deleting it" >&2
        exit 1
    fi
    rm -rf "$ROOT"
    mkdir -p "$(dirname "$ROOT")"
    echo "chroot.sh: creating a Debian $DIST chroot in $ROOT"
    mmdebstrap --variant=minbase --architectures="$ARCHES" \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --aptopt='Dpkg::Use-Pty "0"' \
        --aptopt='APT::Install-Recommends "false"' \
        --include="$(echo $PACKAGES | tr ' ' ',')" \
        "$DIST" "$ROOT" "$(apt_mirror)"
    stamp > "$STAMP"
}

# throwaway: ROOT becomes a layer over the cached root (overlayfs, or a copy where that is refused), removed
# on exit, with a copy of the checkout (tracked files and .git) at /src. apt's downloads and npm's cache go to
# folders kept beside the root, so a second run installs the same packages without fetching them again.
LAYER=
drop_layer() {
    unmount_all
    umount "$LAYER/root" 2>/dev/null || umount -l "$LAYER/root" 2>/dev/null || true
    # Never delete through a mount: /dev and the kept caches are bound in there.
    if grep -q " $LAYER/" /proc/mounts; then
        echo "chroot.sh: something is still mounted below $LAYER; left in place" >&2
        return 1
    fi
    rm -rf --one-file-system "$LAYER"
}
throwaway() {
    local keep=$ROOT
    LAYER=$(mktemp -d "$keep.run.XXXXXX")
    mkdir "$LAYER/upper" "$LAYER/work" "$LAYER/root"
    trap drop_layer EXIT
    if ! mount -t overlay overlay -o "lowerdir=$keep,upperdir=$LAYER/upper,workdir=$LAYER/work" "$LAYER/root" 2>/dev/null; then
        cp -a "$keep/." "$LAYER/root/"
    fi
    ROOT=$LAYER/root
    mkdir -p "$keep.apt-archives/partial" "$keep.npm-cache" "$ROOT/var/cache/apt/archives" "$ROOT/root/.npm" "$ROOT/src"
    mount --bind "$keep.apt-archives" "$ROOT/var/cache/apt/archives"
    mount --bind "$keep.npm-cache" "$ROOT/root/.npm"
    # The machine's own network setup, as every program on it sees it: its name servers, the authorities it
    # trusts (an egress proxy's among them, which update-ca-certificates keeps) and npm's global settings.
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    if [ -d /usr/local/share/ca-certificates ]; then
        mkdir -p "$ROOT/usr/local/share/ca-certificates"
        cp -rL /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/"
        cp -L /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/ca-certificates.crt"
    fi
    if [ -f /etc/npmrc ]; then cp -L /etc/npmrc "$ROOT/etc/npmrc"; fi
    # The layer is thrown away after the run: dpkg need not wait for each file to reach the disk.
    mkdir -p "$ROOT/etc/dpkg/dpkg.cfg.d" && echo force-unsafe-io > "$ROOT/etc/dpkg/dpkg.cfg.d/ae-throwaway"
    (cd "$SRC" && { echo .git; git ls-files --cached --others --exclude-standard; } |
        while IFS= read -r f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done | tar --null -T - -cf -) |
        tar -xf - -C "$ROOT/src"
}

run() {
    trap unmount_all EXIT
    foreign_ready
    [ "$NAME" != bookworm-fresh ] || throwaway
    mkdir -p "$ROOT/proc" "$ROOT/src" "$ROOT/dev" "$ROOT/bind"
    mount -t proc proc "$ROOT/proc"
    # Terminals for the host's progress-bar test.
    mount --bind /dev "$ROOT/dev"
    mount --bind /dev/pts "$ROOT/dev/pts"
    [ "$NAME" = bookworm-fresh ] || mount --bind "$SRC" "$ROOT/src"
    [ -z "${AE_CHROOT_BIND:-}" ] || mount --bind "$AE_CHROOT_BIND" "$ROOT/bind"
    if [ -n "${AE_CHROOT_SAME:-}" ]; then
        mkdir -p "$ROOT$AE_CHROOT_SAME"
        mount --bind "$AE_CHROOT_SAME" "$ROOT$AE_CHROOT_SAME"
    fi
    local build=
    # A separate build directory per toolchain: this one belongs to the chroot's FFmpeg.
    [ "$PACKAGES" = "$FULL" ] && build=build-$NAME
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 AE_COMMAND="${AE_CHROOT_COMMAND:-}" \
        AE_BUILD="$build" chroot "$ROOT" /bin/sh -euc '
            cd /src
            if [ -n "$AE_BUILD" ]; then
                cmake -S . -B "$AE_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAE_WERROR=ON -DAE_BUILD_TESTS=ON >/dev/null
                cmake --build "$AE_BUILD" -j2
            fi
            if [ -n "$AE_COMMAND" ]; then eval "$AE_COMMAND"; else cd "$AE_BUILD" && ctest --output-on-failure -j2; fi'
}

# One user of a chroot at a time: a second test run would otherwise rebuild it under the first, or unmount
# what the first still uses.
mkdir -p "$(dirname "$ROOT")"
exec 8>"$ROOT.lock"
flock 8
create
[ "${2:-}" = "--create" ] && exit 0
run
