#!/usr/bin/env bash
# Bursts of naming requests, every case in one run so that they share the machine's conditions:
# the model answering after 10 s (the knowledge base at once) for N = 100, 1,000 and 5,000, then
# the knowledge base over HTTPS/h2 answering after 2 s (the model at once) for N = 1,000 and
# 10,000. PERF=<file> records the gateway's CPU profile of the 10,000 case (see inflight.sh).
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
COUNTS="100 1000 5000" KB=http KB_DELAY=0 MODEL_DELAY=10 PERF= "$dir/inflight.sh"
COUNTS="1000 10000" KB=h2 KB_DELAY=2 MODEL_DELAY=0 "$dir/inflight.sh"
