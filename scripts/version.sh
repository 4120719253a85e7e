#!/usr/bin/env bash
# The project's version, as CMakeLists.txt declares it: the one place scripts and tests read it from.
set -euo pipefail
sed -n 's/^project(belmarun-audioextract VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt"
