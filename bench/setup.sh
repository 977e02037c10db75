#!/usr/bin/env bash
# Installs the public tools the benchmarks use, from Debian's packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
# g++, Boost, nghttp2 and OpenSSL build inflight.sh's mock peers and load client (bench/tools/,
# on first use).
apt-get install -y --no-install-recommends wrk nginx-light nghttp2-proxy openssl procps python3 \
    linux-perf g++ libboost1.81-dev libnghttp2-dev libssl-dev
