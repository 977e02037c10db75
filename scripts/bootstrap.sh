#!/bin/sh
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are not fetched a second time.
set -eu

PACKAGES="cmake ninja-build g++ pkg-config libboost1.81-dev libcurl4-openssl-dev libssl-dev \
openssl libgtest-dev libgmock-dev googletest python3 ca-certificates \
clang-14 libclang-rt-14-dev llvm-14 nghttp2-proxy"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
