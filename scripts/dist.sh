#!/usr/bin/env bash
# The release artifacts, in dist/, each checked as a host would take it:
#   scripts/dist.sh linux     (the default) the self-contained Linux build, on the bundled FFmpeg:
#     belmarun-audioextract-VERSION-linux-x86_64.tar.gz        module, FFmpeg's libraries, command-line host,
#                                                              header, pkg-config file, licences, README
#     belmarun-audioextract-VERSION-linux-x86_64-debug.tar.gz  their debug information (.debug files)
#     audioextract-VERSION-py3-none-manylinux_*_x86_64.whl     the Python package with module and FFmpeg inside
#   scripts/dist.sh linux-arm64   the same for aarch64 (...-linux-aarch64.tar.gz, ...-manylinux_*_aarch64.whl),
#                             cross-built on the same glibc floor
#   scripts/dist.sh node      the Node.js package, after linux, linux-arm64 and windows:
#                             belmarun-audioextract-VERSION.tgz (npm install takes it as it is): the prebuilt
#                             linux-x64, linux-arm64 and win32-x64 addons, and the module and FFmpeg each loads
#                             (AE_SKIP_ARM64=1, AE_SKIP_WINDOWS=1: without those)
#   scripts/dist.sh windows   the Windows folder and zip, from build-win (scripts/windows.sh builds it and
#                             calls this): belmarun-audioextract-VERSION-windows-x86_64.zip
# Binaries ship stripped; their debug information goes apart, linked back by .gnu_debuglink. Every artifact
# carries this project's licence, FFmpeg's, and FFmpeg's notice (the source, its exact configure line, how to
# replace the libraries); the source itself goes beside them: dist/ffmpeg-VERSION-source.tar.xz.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh
TARGET=${1:-linux}
VERSION=$(scripts/version.sh)
mkdir -p dist

# spdx DIR...: this project's licence and those of the FFmpeg builds whose notices lie in the folders given
# (each notice names its own, TLS included), as one SPDX expression: what the artifact's metadata declares.
spdx() {
    local d
    { echo MIT
      for d in "$@"; do
          sed -n 's/^SPDX-License-Identifier: //p' "$d/FFMPEG-NOTICE.txt" | sed 's/ AND /\n/g'
      done; } | awk 'NF && !seen[$0]++' | paste -sd'|' | sed 's/|/ AND /g'
}

# ffmpeg_source PREFIX: FFmpeg's source, as its notice names it, beside the artifacts.
ffmpeg_source() {
    cp "$1"/source/ffmpeg-*-source.tar.xz dist/
}

windows() {
    local ffmpeg_prefix dir=build-win/dist name=belmarun-audioextract-$VERSION-windows-x86_64
    ffmpeg_prefix=$(scripts/ffmpeg.sh windows)
    rm -rf "$dir" && mkdir -p "$dir/bin" "$dir/include" "$dir/lib" "$dir/licenses" "$dir/examples"
    cp build-win/belmarun-audioextract.dll build-win/audioextract.exe "$ffmpeg_prefix"/bin/av{format,codec,util}-*.dll \
        "$dir/bin/"
    cp build-win/belmarun-audioextract.dll.a "$dir/lib/" 2>/dev/null || cp build-win/*.a "$dir/lib/"
    # For MSVC: the module definition (the eight calls) and an import library in Microsoft's format.
    { echo "LIBRARY belmarun-audioextract.dll"; echo "EXPORTS"
      awk '/^ *audioextract_/ {sub(/;/, ""); print "    " $1}' src/exports.map; } > "$dir/lib/belmarun-audioextract.def"
    llvm-dlltool-"$AE_CLANG_VERSION" -m i386:x86-64 -d "$dir/lib/belmarun-audioextract.def" \
        -l "$dir/lib/belmarun-audioextract.lib"
    cp include/audioextract.h include/audioextract.hpp include/audioextract_json.hpp "$dir/include/"
    cp examples/windows_host.c "$dir/examples/"
    cp -r examples/csharp "$dir/examples/"
    cp LICENSE THIRD-PARTY-NOTICES.md "$dir/licenses/"
    mkdir "$dir/licenses/ffmpeg" && cp "$ffmpeg_prefix"/licenses/* "$dir/licenses/ffmpeg/"
    ffmpeg_source "$ffmpeg_prefix"
    { cat scripts/windows-README.txt; echo; echo "Licences of everything in this folder (SPDX): $(spdx "$ffmpeg_prefix/licenses")"; } > "$dir/README.txt"
    x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Werror -Iinclude examples/windows_host.c -lshell32 \
        -o "$dir/bin/host-example.exe" -static
    (cd build-win && rm -f dist.zip && /usr/bin/python3 -m zipfile -c dist.zip dist >/dev/null)
    cp build-win/dist.zip "dist/$name.zip"
    echo "dist/$name.zip"
}

# strip_apart FILE DEBUGDIR: FILE loses its debug information, which goes to DEBUGDIR/NAME.debug.
strip_apart() {
    local debug
    debug=$2/$(basename "$1").debug
    "$OBJCOPY" --only-keep-debug "$1" "$debug"
    "$STRIP" --strip-unneeded "$1"
    "$OBJCOPY" --add-gnu-debuglink="$debug" "$1"
}

linux() {  # linux x86_64|aarch64
    local arch=$1 build=build-dist target=linux root=bullseye-build cross='' ffmpeg_prefix
    if [ "$arch" = aarch64 ]; then
        build=build-dist-aarch64 target=linux-arm64 root=bullseye-cross cross=-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
        STRIP=aarch64-linux-gnu-strip OBJCOPY=aarch64-linux-gnu-objcopy
    fi
    local name=belmarun-audioextract-$VERSION-linux-$arch stage=$build/stage
    ffmpeg_prefix=$(scripts/ffmpeg.sh "$target")
    # Built in a Debian 11 root, as FFmpeg was (GCC 10, glibc 2.31; the C++ runtime linked in), so that the
    # folder, the wheel and the npm package load on any glibc from 2.31 on. The checkout is /src there; the
    # command-line host's two header-only libraries are this machine's.
    rm -rf "$build" && mkdir -p "$build/host-headers" "$stage/$name" "$stage/$name-debug"
    cp -r /usr/include/nlohmann /usr/include/CLI "$build/host-headers/"
    AE_CHROOT_SAME=$(dirname "$ffmpeg_prefix") AE_CHROOT_COMMAND="
        cmake -S . -B $build $cross -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAE_FFMPEG=bundled -DAE_FFMPEG_PREFIX=$ffmpeg_prefix \
            -DAE_BUILD_TESTS=OFF -DAE_WERROR=ON -DAE_HOST_HEADERS=/src/$build/host-headers >/dev/null
        cmake --build $build -j2 >/dev/null
        cmake --install $build --prefix /src/$stage/$name >/dev/null" scripts/chroot.sh "$root"
    # The Python package ships as a wheel of its own, not in the folder.
    rm -rf "$stage/$name"/lib/python3*
    { cat scripts/linux-README.txt; echo; echo "Licences of everything in this folder (SPDX): $(spdx "$ffmpeg_prefix/licenses")"; } \
        > "$stage/$name/README.txt"
    local f
    while IFS= read -r f; do
        strip_apart "$f" "$stage/$name-debug"
    done < <(find "$stage/$name" -type f \( -name '*.so*' -o -path '*/bin/*' \))
    tar -C "$stage" -czf "dist/$name.tar.gz" "$name"
    tar -C "$stage" -czf "dist/$name-debug.tar.gz" "$name-debug"
    ffmpeg_source "$ffmpeg_prefix"
    echo "dist/$name.tar.gz"

    # The wheel: the staged package with the stripped module and libraries.
    local py=$build/wheel
    rm -rf "$py" && cp -r "$build/python" "$py"
    rm -rf "$py/build" "$py"/*.egg-info
    cp "$stage/$name/lib/belmarun-audioextract.so" "$stage/$name"/lib/lib*_belmarun.so.* "$py/audioextract/"
    cp -r "$stage/$name/share/doc/belmarun-audioextract" "$py/audioextract/licenses"
    rm -rf "$py/audioextract/licenses/examples"  # the native hosts' examples stay in the folder
    sed -i "s/^license = .*/license = {text = \"$(spdx "$ffmpeg_prefix/licenses")\"}/" "$py/pyproject.toml"
    rm -f dist/audioextract-*_"$arch".whl
    local out=$PWD/dist
    (cd "$py" && /usr/bin/python3 -c "import setuptools.build_meta as b; b.build_wheel('$out')" >/dev/null)
    ls dist/audioextract-*_"$arch".whl
}

# The npm tarball: the package's sources (a source build stays possible), the addon prebuilt for linux-x64 and
# linux-arm64 by node/linux.sh and for win32-x64 by node/windows.sh, the stripped module and FFmpeg libraries
# from the Linux folder and the Windows DLLs, and node-gyp-build and node-addon-api (the headers a source build needs)
# bundled, so that installing it needs neither a compiler nor the network.
node_package() {
    local stage=build-dist/stage name=belmarun-audioextract-$VERSION-linux-x86_64 pkg=build-dist/node
    local win=build-win/dist arm=build-dist-aarch64/stage/belmarun-audioextract-$VERSION-linux-aarch64
    [ -f "$stage/$name/lib/belmarun-audioextract.so" ] || { echo "dist.sh node: run scripts/dist.sh linux first" >&2; exit 1; }
    if [ "${AE_SKIP_ARM64:-0}" != 1 ] && [ ! -f "$arm/lib/belmarun-audioextract.so" ]; then
        echo "dist.sh node: run scripts/dist.sh linux-arm64 first (or AE_SKIP_ARM64=1 for a package without linux-arm64)" >&2
        exit 1
    fi
    if [ "${AE_SKIP_WINDOWS:-0}" != 1 ] && ! { [ -f build-win/node/audioextract.node ] && [ -f "$win/bin/belmarun-audioextract.dll" ]; }; then
        echo "dist.sh node: run scripts/windows.sh first (or AE_SKIP_WINDOWS=1 for a package without win32-x64)" >&2
        exit 1
    fi
    node/linux.sh > build-dist/node-build.log 2>&1 || { cat build-dist/node-build.log; exit 1; }
    rm -rf "$pkg" && mkdir -p "$pkg/native/linux-x64" "$pkg/include" "$pkg/host" "$pkg/licenses" "$pkg/node_modules"
    cp -r node/package.json node/index.js node/index.d.ts node/index.mjs node/index.d.mts node/install.js node/binding.gyp node/sources.js node/README.md node/lib \
        node/src "$pkg/"
    cp include/audioextract.h include/audioextract.hpp src/platform/utf8_wide.h "$pkg/include/"
    cp host/module.h host/module.cpp host/log_bridge.h host/log_bridge.cpp "$pkg/host/"
    cp -r node/node_modules/node-gyp-build node/node_modules/node-addon-api "$pkg/node_modules/"
    mkdir -p "$pkg/prebuilds" && cp -r build-dist/node-addon/linux-x64 "$pkg/prebuilds/"
    cp "$stage/$name/lib/belmarun-audioextract.so" "$stage/$name"/lib/lib*_belmarun.so.* "$pkg/native/linux-x64/"
    cp -r "$stage/$name"/share/doc/belmarun-audioextract/* "$pkg/licenses/"
    rm -rf "$pkg/licenses/examples"
    if [ "${AE_SKIP_ARM64:-0}" != 1 ]; then
        node/linux.sh arm64 >> build-dist/node-build.log 2>&1 || { cat build-dist/node-build.log; exit 1; }
        mkdir -p "$pkg/native/linux-arm64" "$pkg/licenses/ffmpeg-linux-arm64"
        cp -r build-dist/node-addon/linux-arm64 "$pkg/prebuilds/"
        cp "$arm/lib/belmarun-audioextract.so" "$arm"/lib/lib*_belmarun.so.* "$pkg/native/linux-arm64/"
        cp "$arm"/share/doc/belmarun-audioextract/ffmpeg/* "$pkg/licenses/ffmpeg-linux-arm64/"
    fi
    if [ "${AE_SKIP_WINDOWS:-0}" != 1 ]; then
        # The addon finds the module and FFmpeg's DLLs in native/win32-x64 by full path, whatever the
        # process's folder and PATH.
        mkdir -p "$pkg/prebuilds/win32-x64" "$pkg/native/win32-x64" "$pkg/licenses/ffmpeg-win32-x64"
        cp build-win/node/audioextract.node "$pkg/prebuilds/win32-x64/node.napi.node"
        cp "$win"/bin/belmarun-audioextract.dll "$win"/bin/av*.dll "$pkg/native/win32-x64/"
        cp "$win"/licenses/ffmpeg/* "$pkg/licenses/ffmpeg-win32-x64/"
    fi
    local notices=("$pkg/licenses/ffmpeg")
    [ ! -d "$pkg/licenses/ffmpeg-linux-arm64" ] || notices+=("$pkg/licenses/ffmpeg-linux-arm64")
    [ ! -d "$pkg/licenses/ffmpeg-win32-x64" ] || notices+=("$pkg/licenses/ffmpeg-win32-x64")
    local license
    license=$(spdx "${notices[@]}")
    (cd "$pkg" && npm pkg set license="($license)")
    rm -f dist/belmarun-audioextract-"$VERSION".tgz
    (cd "$pkg" && npm pack --silent --pack-destination ../../dist >/dev/null)
    ls dist/belmarun-audioextract-"$VERSION".tgz
}

STRIP=strip OBJCOPY=objcopy  # this machine's; another architecture's binaries take its cross tools
# What each target calls is installed (or named) first, not found missing after FFmpeg's half-hour build.
case $TARGET in
linux) scripts/setup.sh chroot python ;;
linux-arm64) scripts/setup.sh chroot python arm64 ;;
node) scripts/setup.sh node ;;
windows) scripts/setup.sh windows ;;
esac
case $TARGET in
linux) linux x86_64 ;;
linux-arm64) linux aarch64 ;;
node) node_package ;;
windows) windows ;;
*) echo "dist.sh: linux, linux-arm64, node or windows, not $TARGET" >&2; exit 2 ;;
esac
