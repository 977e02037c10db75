#!/usr/bin/env bash
# Small static files: GET of the 4 KiB page at / (its index.html) and a 64 KiB asset over 64
# kept-alive connections, the gateway against nginx serving the same directory. (/index.html
# itself is answered with a redirect to ./, so the page is asked for as /.)
# PERF=<file> also records the gateway's CPU profile over the whole run and prints where it went.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk nginx

SITE=$WORK/site
mkdir -p "$SITE/assets"
head -c 4096 /dev/urandom | base64 -w 100 | head -c 4096 >"$SITE/index.html"
head -c 65536 /dev/urandom >"$SITE/assets/app.js"

start_gateway "$SITE"
profile_start "$GW_PID"
start_nginx "$SITE"

for port in "$GW_PORT" "$NGINX_PORT"; do
    expect_reply "http://127.0.0.1:$port/" 200 4096
    expect_reply "http://127.0.0.1:$port/assets/app.js" 200 65536
done
compare "GET / (4 KiB index.html)" 4096 "http://127.0.0.1:$GW_PORT/" "http://127.0.0.1:$NGINX_PORT/"
compare "GET /assets/app.js (64 KiB)" 65536 "http://127.0.0.1:$GW_PORT/assets/app.js" "http://127.0.0.1:$NGINX_PORT/assets/app.js"
profile_stop
profile_report
