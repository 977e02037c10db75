#!/bin/sh
# Installs what is missing, builds the gateway (Release) and runs it with web/ (the naming page)
# as its working directory, which it serves. config.json is looked for beside the executable
# (build/release/server/) first, then in web/.
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/bootstrap.sh"
cmake -S "$repo" -B "$repo/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$repo/build/release" --target naming-gateway -j "$(nproc)"
cd "$repo/web"
exec "$repo/build/release/server/naming-gateway"
