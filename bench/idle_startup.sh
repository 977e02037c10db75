#!/usr/bin/env bash
# Start-up time (process creation to the first 200 reply to GET /) and idle resident memory,
# the gateway against nginx (master plus its 2 workers), alternating, ROUNDS runs each.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need nginx python3
ROUNDS=${ROUNDS:-10}

SITE=$WORK/site
mkdir -p "$SITE"
head -c 4096 /dev/urandom | base64 -w 100 | head -c 4096 >"$SITE/index.html"
start_nginx "$SITE"  # writes the configuration; this instance is only a check that it works
kill "$NGINX_PID"; wait "$NGINX_PID" 2>/dev/null || true

echo "== start-up to first 200, and idle RSS: $ROUNDS runs each, alternating"
printf "%-6s %10s %10s %12s %12s\n" run gw_ms nginx_ms gw_rss_KiB nginx_rss_KiB
gt=(); nt=(); gr=(); nr=()
for r in $(seq "$ROUNDS"); do
    read -r t m < <(python3 "$BENCH_DIR/startup.py" "$GW_PORT" "$SITE" "$GATEWAY")
    gt+=("$t"); gr+=("$m")
    read -r t m < <(python3 "$BENCH_DIR/startup.py" "$NGINX_PORT" "$SITE" nginx -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log")
    nt+=("$t"); nr+=("$m")
    printf "%-6s %10s %10s %12s %12s\n" "$r" "${gt[-1]}" "${nt[-1]}" "${gr[-1]}" "${nr[-1]}"
done
printf "%-6s %10s %10s %12s %12s\n" median "$(printf '%s\n' "${gt[@]}" | median)" \
    "$(printf '%s\n' "${nt[@]}" | median)" "$(printf '%s\n' "${gr[@]}" | median)" \
    "$(printf '%s\n' "${nr[@]}" | median)"
