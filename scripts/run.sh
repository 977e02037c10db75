#!/bin/sh
# Installs what is missing, builds the gateway (Release) and runs it. The directory you run this
# from is the one the gateway serves (the page's files); config.json is looked for beside the
# executable (build/release/server/) first, then in that directory.
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/bootstrap.sh"
cmake -S "$repo" -B "$repo/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build/release" --target naming-gateway -j "$(nproc)"
exec "$repo/build/release/server/naming-gateway"
