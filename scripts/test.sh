#!/bin/sh
# Installs what is missing, builds everything and runs every test (unit and black-box).
#   scripts/test.sh                 the normal build
#   SANITIZE=address,undefined scripts/test.sh   the same suite under sanitizers
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/bootstrap.sh"

build="$repo/build/test"
flags=""
if [ -n "${SANITIZE:-}" ]; then
    build="$repo/build/sanitize-$(echo "$SANITIZE" | tr ',' '-')"
    flags="-DGATEWAY_SANITIZE=$SANITIZE"
fi
# shellcheck disable=SC2086
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
