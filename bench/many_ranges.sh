#!/usr/bin/env bash
# Many ranges: clients that each send an 800 KB Range header asking for 200,000 one-byte parts of
# a 1 MiB file (a 28.6 MB multipart reply) and never read the reply. The gateway's resident memory
# with them held (now and its peak), and how long a small request beside them takes.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need python3

CLIENTS=${CLIENTS:-100}
SITE=$WORK/site
mkdir -p "$SITE"
head -c $((1 << 20)) /dev/urandom >"$SITE/ranged.bin"
echo small >"$SITE/small.txt"

start_gateway "$SITE"
echo "== $CLIENTS clients x 200,000 ranges of a 1 MiB file, never reading; $ROUNDS rounds"
echo "gateway RSS before: $(rss_kib "$GW_PID") KiB"
printf "%-6s %12s %12s %14s %14s\n" round rss_KiB peak_KiB small_p50_ms small_max_ms
for r in $(seq "$ROUNDS"); do
    read -r rss peak p50 max <<<"$(python3 "$BENCH_DIR/held_ranges.py" "$GW_PORT" "$GW_PID" \
        /ranged.bin 200000 "$CLIENTS" /small.txt)"
    printf "%-6s %12s %12s %14s %14s\n" "$r" "$rss" "$peak" "$p50" "$max"
    sleep 1
done
echo "gateway RSS after: $(rss_kib "$GW_PID") KiB"
