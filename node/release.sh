# shellcheck shell=bash
# Sourced by the scripts that run the package in Node's own builds (Windows' node.exe, Linux where the
# distribution's Node is too old, arm64): the one release they use, and where it is cached.
NODE_RELEASE=20.20.2

# node_release PLATFORM (win-x64, linux-x64, linux-arm64): the folder holding that build of Node (bin/node or
# bin/node.exe), fetched once from the npm registry's node-PLATFORM package and kept under /var/tmp.
node_release() {
    local cache=/var/tmp/belmarun-audioextract-node-$1-$NODE_RELEASE
    # One fetch at a time: two test runs would otherwise unpack into the same folder and move it under each
    # other. The lock is held by a subshell, so it ends with it.
    (
        flock 7
        if [ ! -d "$cache/package/bin" ]; then
            rm -rf "$cache.tmp" && mkdir -p "$cache.tmp"
            (cd "$cache.tmp" && npm pack --silent "node-$1@$NODE_RELEASE" >/dev/null && tar -xzf ./*.tgz && rm ./*.tgz)
            rm -rf "$cache" && mv "$cache.tmp" "$cache"
        fi
    ) 7>"$cache.lock" >&2 || return 1
    echo "$cache/package"
}
