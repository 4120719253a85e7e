#!/usr/bin/env bash
# The Node addon for linux-x64 (or linux-arm64: node/linux.sh arm64) as the npm tarball carries it, into
# build-dist/node-addon/linux-ARCH: built in a Debian 11 root (scripts/chroot.sh bullseye-build, or
# bullseye-cross with its cross compiler: GCC 10, glibc 2.31) against Node-API's headers alone
# (node-api-headers), with the C++ runtime linked in and kept out of its exports, so that it loads into Node 18
# or later and Electron on any glibc from 2.31 on. Node-API's own symbols resolve to the hosting executable.
set -euo pipefail
cd "$(dirname "$0")"
arch=${1:-x64}
root=bullseye-build cxx=g++ nm=nm
[ "$arch" = x64 ] || root=bullseye-cross cxx=aarch64-linux-gnu-g++ nm=aarch64-linux-gnu-nm
out=../build-dist/node-addon/linux-$arch
mkdir -p "$out"
# Only Node-API's two entry points leave the addon: the C++ runtime's template instances stay inside.
printf '{ global: napi_register_module_v1; node_api_module_get_api_version_v1; local: *; };\n' > "$out/exports.map"
[ -d node_modules/node-api-headers ] && [ -d node_modules/node-addon-api ] || npm install --no-save --ignore-scripts >/dev/null
AE_CHROOT_COMMAND="cd node && $cxx -std=c++20 -O2 -Wall -Wextra -Werror -shared -fPIC -fvisibility=hidden \
    -o $out/node.napi.node $(node -p "require('./sources.js').join(' ')") -Inode_modules/node-api-headers/include \
    -Inode_modules/node-addon-api -I../include -I../host -I../src/platform -DNAPI_VERSION=8 -DNAPI_CPP_EXCEPTIONS \
    -DNODE_ADDON_API_DISABLE_DEPRECATED -DNODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS \
    -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--version-script=$out/exports.map -ldl -s" \
    ../scripts/chroot.sh "$root" >&2
rm "$out/exports.map"
exports=$("$nm" -D --defined-only "$out/node.napi.node" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "napi_register_module_v1 node_api_module_get_api_version_v1 " ] || { echo "linux-$arch addon exports: $exports" >&2; exit 1; }
echo "$out/node.napi.node"
