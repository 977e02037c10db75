#!/usr/bin/env bash
# Large file: a 64 MiB file read again and again on one kept-alive connection in 1 MiB blocks;
# MB/s of the gateway against nginx, and the gateway's memory before and after.
# PERF=<file> also records the gateway's CPU profile over the whole run and prints where it went.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need nginx python3

SITE=$WORK/site
mkdir -p "$SITE"
head -c $((64 << 20)) /dev/urandom >"$SITE/big.bin"

start_gateway "$SITE"
profile_start "$GW_PID"
start_nginx "$SITE"
rss_before=$(rss_kib "$GW_PID")

echo "== GET /big.bin (64 MiB): $ROUNDS rounds of ${SECONDS_PER_ROUND}s, one connection, 1 MiB reads"
printf "%-6s %10s %10s %8s\n" round gw_MB/s nginx_MB/s ratio
gws=(); ngs=(); ratios=()
for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then
        gw=$(python3 "$BENCH_DIR/bigread.py" "$GW_PORT" /big.bin "$SECONDS_PER_ROUND" $((64 << 20)))
        ng=$(python3 "$BENCH_DIR/bigread.py" "$NGINX_PORT" /big.bin "$SECONDS_PER_ROUND" $((64 << 20)))
    else
        ng=$(python3 "$BENCH_DIR/bigread.py" "$NGINX_PORT" /big.bin "$SECONDS_PER_ROUND" $((64 << 20)))
        gw=$(python3 "$BENCH_DIR/bigread.py" "$GW_PORT" /big.bin "$SECONDS_PER_ROUND" $((64 << 20)))
    fi
    gws+=("$gw"); ngs+=("$ng")
    ratios+=("$(awk -v a="$gw" -v b="$ng" 'BEGIN { printf "%.2f", a / b }')")
    printf "%-6s %10s %10s %8s\n" "$r" "$gw" "$ng" "${ratios[-1]}"
done
printf "%-6s %10s %10s %8s\n" median "$(printf '%s\n' "${gws[@]}" | median)" \
    "$(printf '%s\n' "${ngs[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
echo "gateway RSS: ${rss_before} KiB before, $(rss_kib "$GW_PID") KiB after, peak $(rss_kib "$GW_PID" VmHWM) KiB"
echo "nginx RSS (master + workers): $(nginx_rss_kib) KiB, peak $(nginx_rss_kib VmHWM) KiB"
profile_stop
profile_report
