#!/usr/bin/env bash
# Builds FFmpeg's shared libraries for the library to bundle, from Debian's own source package, and prints the
# install prefix. Both targets are LGPL builds of FFmpeg's own code and zlib: nothing GPL or non-free, nothing
# autodetected, no encoders, filters, devices or hardware acceleration. ffprobe is built too: the tests take
# it as their oracle, so oracle and library are the same FFmpeg.
#   scripts/ffmpeg.sh linux     the bundled Linux build (x86_64): what stream copy and probe use, see below;
#                               built in a Debian 11 root (scripts/chroot.sh bullseye-build) so that it loads on
#                               every glibc from 2.31 on
#   scripts/ffmpeg.sh linux-arm64   the same for aarch64, cross-built in a Debian 11 root (bullseye-cross)
#   scripts/ffmpeg.sh windows   the Windows DLLs, cross-built with mingw-w64
#   AE_FFMPEG_SUITE=unstable (default) or another Debian suite: where the source comes from
# One source tree serves every target; each build is cached under AE_FFMPEG_CACHE (default
# /var/tmp/belmarun-audioextract-ffmpeg), keyed by source version and configure flags; what targets share is
# prepared under one lock, each target is built under its own. Beside the libraries go what the LGPL asks a release to
# carry: licenses/FFMPEG-NOTICE.txt (the Debian source taken, its tarball's SHA-256, the exact configure line,
# how to replace the libraries) and that tarball itself, source/ffmpeg-VERSION-source.tar.xz. The bundled
# FFmpeg gets its security fixes when the project rebuilds it from a newer Debian source and releases.
# apt runs with a private configuration (its own sources file, lists and cache under the cache directory):
# nothing is added to the machine's apt setup.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/apt-mirror.sh"
TARGET=${1:?usage: scripts/ffmpeg.sh linux|linux-arm64|windows}
CACHE=${AE_FFMPEG_CACHE:-/var/tmp/belmarun-audioextract-ffmpeg}
SUITE=${AE_FFMPEG_SUITE:-unstable}
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9

apt_dir=$CACHE/apt-$SUITE
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(apt_mirror) $SUITE main" \
    > "$apt_dir/sources.list"
OPTS=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Acquire::Check-Valid-Until=false)
apt-get -qq "${OPTS[@]}" update >&2
# fetch PACKAGE: the suite's newest source of PACKAGE (the index may hold several versions), its upstream
# tarball checked against the signed Sources index and unpacked once into WORK/source, shared by every target
# (each builds out of tree). WORK is $CACHE/src-UPSTREAM for FFmpeg, $CACHE/src-PACKAGE-UPSTREAM for others.
# Sets version, upstream, work, source and tarball.
fetch() {
    local package=$1 paragraph want got
    version=$(apt-cache "${OPTS[@]}" showsrc "$package" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1)
    paragraph=$(apt-cache "${OPTS[@]}" showsrc "$package" 2>/dev/null | awk -v v="$version" '
        /^Package:/ {keep = 0} /^Version:/ {keep = ($2 == v)} keep')
    upstream=${version#*:}
    upstream=${upstream%-*}
    upstream=${upstream%+dfsg*}
    [ -n "$upstream" ] || { echo "ffmpeg.sh: no $package source in $SUITE" >&2; exit 1; }
    work=$CACHE/src-$upstream
    [ "$package" = ffmpeg ] || work=$CACHE/src-$package-$upstream
    source=$work/source
    tarball=$work/$(echo "$paragraph" | sed -n '/^Checksums-Sha256:/,/^[A-Z]/p' | awk '$3 ~ /\.orig\.tar\./ {print $3}' | sort | awk 'NR == 1')
    [ -f "$source/.done" ] && return 0
    mkdir -p "$work"
    # The orig tarball is all a build needs; the .dsc may be missing from the mirror while the tarball is
    # there: a failed download of the rest is no failure as long as the tarball matches the index.
    [ -f "$tarball" ] || (cd "$work" && apt-get -qq "${OPTS[@]}" source --download-only "$package=$version" >&2) || true
    want=$(echo "$paragraph" | sed -n '/^Checksums-Sha256:/,/^[A-Z]/p' | awk -v f="$(basename "$tarball")" '$3 == f {print $1}')
    got=$(sha256sum "$tarball" | cut -d' ' -f1)
    [ -n "$want" ] && [ "$want" = "$got" ] || { echo "ffmpeg.sh: $tarball fails its checksum" >&2; exit 1; }
    rm -rf "$source" && mkdir "$source" && tar -xf "$tarball" -C "$source" --strip-components=1
    touch "$source/.done"
}

# mbedtls_prefix: mbedTLS for the Linux build's https (FFmpeg 9 wants version 3; Debian 11 has 2.16), from the
# suite's source, built in the build root as static, position-independent libraries. Prints "PREFIX VERSION".
mbedtls_prefix() {
    fetch mbedtls
    local dir
    dir=$CACHE/mbedtls-$upstream-$(echo "$version $toolchain${CROSS_CMAKE:+ $CROSS_CMAKE}" | sha256sum | cut -c1-12)
    if [ ! -f "$dir/.done" ]; then
        rm -rf "$dir" "$dir.build"
        AE_CHROOT_SAME=$CACHE AE_CHROOT_COMMAND="cmake -S '$source' -B '$dir.build' -DCMAKE_BUILD_TYPE=Release $CROSS_CMAKE \
            -DCMAKE_INSTALL_PREFIX='$dir' -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
            -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
            >/dev/null && cmake --build '$dir.build' -j\$(nproc) >/dev/null && cmake --install '$dir.build' >/dev/null" \
            "$here/chroot.sh" "$BUILD_ROOT" >&2
        cp "$source/LICENSE" "$dir/LICENSE"
        rm -rf "$dir.build"
        touch "$dir/.done"
    fi
    echo "$dir $version"
}

fetch ffmpeg

# What the library uses of FFmpeg, on every target.
MAKE_VARS='' BUILD_ROOT='' toolchain='' mbedtls='' CROSS='' CROSS_CMAKE=
COMMON="--enable-shared --disable-static --disable-programs --enable-ffprobe --disable-doc --disable-avdevice
--disable-avfilter --disable-swscale --disable-swresample --disable-encoders --disable-hwaccels --disable-devices
--disable-filters --disable-autodetect --enable-zlib"
# Decoders, on every target: the audio ones (with PCM, DPCM and ADPCM): probing fills in an audio stream's
# parameters by decoding its first frames, and the output check decodes a written file's first packet. Of
# video, only what probing needs for a picture's size where neither the container nor a parser gives it:
# cover art (PNG, JPEG, BMP, GIF, WebP, TIFF) and FLV's own Sorenson video (with H.263, its base). Video
# sizes of the common codecs come from their parsers, subtitles need nothing.
picture_decoders=png,mjpeg,bmp,gif,webp,tiff,flv,h263
audio_decoders=$(awk '/^\/\* audio codecs \*\//{a = 1} /^\/\* subtitles \*\//{a = 0}
    a && /_decoder;/ {sub(/.*ff_/, ""); sub(/_decoder;.*/, ""); printf "%s%s", (n++ ? "," : ""), $0}' \
    "$source/libavcodec/allcodecs.c")
case $TARGET in
windows)
    FLAGS="--target-os=mingw32 --arch=x86_64 --cross-prefix=x86_64-w64-mingw32- --enable-shared --disable-static
--disable-programs --enable-ffprobe --disable-doc --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample
--disable-network --disable-encoders --disable-hwaccels --disable-devices --disable-filters --disable-autodetect
--enable-zlib --enable-w32threads --disable-debug --extra-ldflags=-static
--disable-decoders --enable-decoder=$audio_decoders,$picture_decoders"
    ;;
linux | linux-arm64)
    # Protocols: local files, and http(s) for the addresses FFmpeg opens itself; the wrapping schemes stay so
    # that what they wrap is checked as it is with the system's FFmpeg. DASH and IMF need libxml2 and are left
    # out. TLS is mbedTLS, linked in and kept out of the libraries' exports: https needs nothing from the
    # system but its bundle of trusted authorities. mbedTLS is under the Apache licence, which LGPL version 3
    # admits: hence --enable-version3.
    protocols=file,pipe,http,https,tcp,tls,httpproxy,crypto,concat,concatf,async,cache,subfile,data,hls
    # A suffix of their own keeps the bundled libraries apart from another FFmpeg in the same process; they
    # find each other beside themselves ($ORIGIN), ffprobe finds them in ../lib. --disable-autodetect also
    # turns threads off, and FFmpeg's internal locks with them: they are asked for by name. The Opus
    # decoder needs libswresample. Debug information stays in: releases strip it off and keep it apart.
    # Built with Debian 11's GCC 10 against its glibc 2.31; the root's packages are part of the cache key.
    BUILD_ROOT=bullseye-build
    if [ "$TARGET" = linux-arm64 ]; then  # Debian 11's cross compiler, against arm64's own glibc 2.31 and zlib
        BUILD_ROOT=bullseye-cross
        CROSS="--enable-cross-compile --arch=aarch64 --target-os=linux --cross-prefix=aarch64-linux-gnu- "
        CROSS_CMAKE="-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc"
    fi
    "$here/chroot.sh" "$BUILD_ROOT" --create >&2
    toolchain="$BUILD_ROOT: $(cat "${AE_CHROOT_ROOT:-/var/tmp/belmarun-audioextract-$BUILD_ROOT}/.ae-packages")"
    mbedtls=$(mbedtls_prefix)
    read -r mbedtls mbedtls_version <<< "$mbedtls"
    FLAGS="$CROSS$COMMON --enable-swresample --enable-pthreads --enable-version3 --enable-mbedtls --disable-decoders --enable-decoder=$audio_decoders,$picture_decoders
--disable-protocols --enable-protocol=$protocols --build-suffix=_belmarun
--disable-stripping --extra-cflags=-I$mbedtls/include --extra-ldflags=-L$mbedtls/lib
--extra-ldsoflags=-Wl,--exclude-libs,ALL"
    # x86_64 without AVX: every block av_malloc hands out is then aligned to 16 bytes, which glibc serves as a
    # plain malloc, where the 64 bytes AVX-512 asks for take its slow memalign path (12% of an MPEG-TS
    # extraction's instructions, three blocks per packet). Stream copy runs no SIMD worth that; arm64 aligns
    # to 16 already.
    if [ "$TARGET" = linux ]; then FLAGS="$FLAGS --disable-avx"; fi
    # Run paths go straight into the build's make variables: configure's quoting does not carry a "$"
    # (make expands the libraries' link line twice, the programs' once).
    MAKE_VARS="LDSOFLAGS += -Wl,-rpath,'\$\$\$\$ORIGIN'
LDEXEFLAGS += -Wl,-rpath,'\$\$ORIGIN/../lib'"
    ;;
*) echo "ffmpeg.sh: unknown target $TARGET (linux, linux-arm64 or windows)" >&2; exit 2 ;;
esac
# FFmpeg 9 no longer knows --disable-postproc; 5.1 wants it.
case $upstream in 5.* | 6.* | 7.*) FLAGS="$FLAGS --disable-postproc" ;; esac
key=$(echo "$version $FLAGS${MAKE_VARS:+ $MAKE_VARS}${toolchain:+ $toolchain}" | sha256sum | cut -c1-12)
prefix=$CACHE/$TARGET-$upstream-$key
# What targets share (apt's lists, the unpacked sources, mbedTLS) is in place: the build itself runs under
# its target's own lock, so that two targets can build at once (out of tree, the source only read).
exec 7>"$CACHE/.lock-$TARGET"
flock -u 9
flock 7

# notice: the LGPL's part of a release, written from the build itself (the configure line is the one FFmpeg
# keeps in libavutil), so it cannot drift from what was built.
notice() {
    local tarball=$work/ffmpeg_$upstream.orig.tar.xz avutil configured swr='' lgpl="version 2.1 or later (COPYING.LGPLv2.1"
    avutil=$(find "$prefix" \( -name 'libavutil*.so.*.*.*' -o -name 'avutil-*.dll' \) -print -quit)
    configured=$(strings -n 8 "$avutil" | awk '/^--prefix=/ && !n++')
    [ "$TARGET" = windows ] || swr=", libswresample"
    local spdx=LGPL-2.1-or-later
    case " $(echo $FLAGS) " in *" --enable-version3 "*) lgpl="version 3 or later (COPYING.LGPLv3" spdx=LGPL-3.0-or-later ;; esac
    [ -z "$mbedtls" ] || spdx="$spdx AND Apache-2.0"
    local tls_note=''
    [ -z "$mbedtls" ] || tls_note="Linked into libavformat, for https: mbedTLS from the Debian source package mbedtls $mbedtls_version,
under the Apache License 2.0 (mbedtls-LICENSE beside this file).

"
    mkdir -p "$prefix/source" "$prefix/licenses"
    cp "$tarball" "$prefix/source/ffmpeg-$upstream-source.tar.xz"
    {
        cat <<EOF
FFmpeg in this release
======================
The FFmpeg libraries this release carries (libavformat, libavcodec, libavutil$swr) are FFmpeg
$upstream, under the GNU Lesser General Public License, $lgpl beside this
file). They are shared libraries beside belmarun-audioextract's own module, which is under the MIT licence;
nothing GPL or non-free is enabled in them.
SPDX-License-Identifier: $spdx

Source: the Debian source package ffmpeg, version $version ($SUITE); its upstream tarball
ffmpeg_$upstream.orig.tar.xz, SHA-256 $(sha256sum "$tarball" | cut -d' ' -f1),
is released beside this release as ffmpeg-$upstream-source.tar.xz, and the project's scripts/ffmpeg.sh builds
these libraries from it. The project also sends that source to anyone who asks, for three years from the release.

${tls_note}Configured with (as libavutil records it):
    $configured
EOF
        [ -z "$MAKE_VARS" ] || printf 'and with these lines added to ffbuild/config.mak (run paths):\n%s\n' \
            "$(echo "$MAKE_VARS" | sed 's/^/    /')"
        echo
        if [ "$TARGET" != windows ]; then
            echo "Replacing them: build FFmpeg of the same major versions with --enable-shared --build-suffix=_belmarun"
            echo "and put its libav*_belmarun.so.N and libswresample_belmarun.so.N files in place of these, beside"
        else
            echo "Replacing them: build FFmpeg of the same major versions with --enable-shared and put its"
            echo "avformat-N.dll, avcodec-N.dll and avutil-N.dll in place of these, beside"
        fi
        echo "the module: it loads them from its own folder; nothing else needs rebuilding."
    } > "$prefix/licenses/FFMPEG-NOTICE.txt"
}

if [ -f "$prefix/.done" ]; then
    notice
    echo "$prefix"
    exit 0
fi

build=$CACHE/build-$TARGET-$upstream-$key
rm -rf "$build" "$prefix" && mkdir -p "$build"
# The build's steps, run here or in the build root (where the cache has the same path).
echo "$MAKE_VARS" > "$build/make-vars.mak"
cat > "$build/build.sh" <<EOF
set -e
cd "$build"
"$source/configure" --prefix="$prefix" $(echo $FLAGS)
cat make-vars.mak >> ffbuild/config.mak
make -j"\$(nproc)"
make install
EOF
(
    if [ -n "$BUILD_ROOT" ]; then
        AE_CHROOT_SAME=$CACHE AE_CHROOT_COMMAND="sh '$build/build.sh'" "$here/chroot.sh" "$BUILD_ROOT" >&2
    else
        sh "$build/build.sh" >&2
    fi
    if [ "$TARGET" != windows ]; then  # the run path survives configure's and make's quoting
        readelf -d "$prefix"/lib/libavformat*.so.*.*.* | grep 'RUNPATH.*\[\$ORIGIN\]' >/dev/null ||
            { echo "ffmpeg.sh: the libraries' run path is not \$ORIGIN" >&2; exit 1; }
    fi
    # The licence texts go with the libraries.
    mkdir -p "$prefix/licenses"
    cp "$source"/COPYING.LGPLv2.1 "$source"/COPYING.LGPLv3 "$source"/LICENSE.md "$prefix/licenses/" 2>/dev/null || true
    [ -z "$mbedtls" ] || cp "$mbedtls/LICENSE" "$prefix/licenses/mbedtls-LICENSE"
)
rm -rf "$build"
touch "$prefix/.done"
notice
# Builds of this target with other flags or an older source are not kept.
for old in "$CACHE/$TARGET"-[0-9]*; do
    [ "$old" = "$prefix" ] || rm -rf "$old"
done
echo "$prefix"
