#!/usr/bin/env bash
# Small static files: GET of a 4 KiB index.html and a 64 KiB asset over 64 kept-alive
# connections, the gateway against nginx serving the same directory.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk nginx

SITE=$WORK/site
mkdir -p "$SITE/assets"
head -c 4096 /dev/urandom | base64 -w 100 | head -c 4096 >"$SITE/index.html"
head -c 65536 /dev/urandom >"$SITE/assets/app.js"

start_gateway "$SITE"
start_nginx "$SITE"

compare "GET /index.html (4 KiB)" "http://127.0.0.1:$GW_PORT/index.html" "http://127.0.0.1:$NGINX_PORT/index.html"
compare "GET /assets/app.js (64 KiB)" "http://127.0.0.1:$GW_PORT/assets/app.js" "http://127.0.0.1:$NGINX_PORT/assets/app.js"
