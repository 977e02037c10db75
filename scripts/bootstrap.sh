#!/bin/sh
# Installs every Debian package the build and the tests need. Safe to run again:
# packages already present are not fetched a second time.
set -eu

PACKAGES="cmake ninja-build g++ pkg-config libboost1.81-dev libcurl4-openssl-dev libssl-dev \
openssl libgtest-dev libgmock-dev googletest python3 ca-certificates libmimalloc-dev \
clang-14 libclang-rt-14-dev llvm-14 nghttp2-proxy"
# The deployment tests: systemd-analyze and systemd-sysusers (no running systemd needed), and strace
# to hold the gateway's system calls against its unit's sandbox.
PACKAGES="$PACKAGES systemd strace"
# Several gateways behind nginx: the test runs Debian's nginx with the shipped site, each gateway
# in a network namespace of its own (ip from iproute2; unshare and nsenter come with util-linux).
PACKAGES="$PACKAGES nginx iproute2"
# The page's browser test: chromium, a font for the page's Chinese text, and node with npm (the
# test installs its driver from its lockfile). A node already installed is kept as it is.
PACKAGES="$PACKAGES chromium fonts-noto-cjk"
if ! command -v node >/dev/null 2>&1; then PACKAGES="$PACKAGES nodejs"; fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES="$PACKAGES npm"; fi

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
