#!/usr/bin/env bash
# The naming endpoint in Local Fallback mode (no keys configured): POST /api/name with a valid
# body, against nginx answering the same 27-byte reply from its configuration.
# PERF=<file> also records the gateway's CPU profile over the whole run and prints where it went.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need wrk nginx

SITE=$WORK/site
mkdir -p "$SITE"
[ ! -e "$(dirname "$GATEWAY")/config.json" ] || { echo "a config.json lies beside $GATEWAY" >&2; exit 1; }

start_gateway "$SITE"
profile_start "$GW_PID"
start_nginx "$SITE" "location = /api/name { default_type application/json; return 200 '{\"status\":\"local_fallback\"}'; }"

cat >"$WORK/body.json" <<'JSON'
{"lastName":"杨","gender":"男","birthDate":"2024-03-05 08:30","wuxing":["木","火","土","金","水"],"bazi":{"genderTxt":"乾造","baziStr":"甲辰 丁卯 庚午 庚辰","wuxingStr":"金2 木2 水0 火2 土2","xishen":"水木"}}
JSON
cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$WORK/body.json", "rb")
wrk.body = f:read("*a")
f:close()
LUA

# Both answer the marker.
for port in "$GW_PORT" "$NGINX_PORT"; do
    reply=$(curl -s -X POST --data-binary @"$WORK/body.json" "http://127.0.0.1:$port/api/name" || true)
    [ "$reply" = '{"status":"local_fallback"}' ] || { echo "port $port answered: $reply" >&2; exit 1; }
done

compare "POST /api/name (Local Fallback)" 27 "http://127.0.0.1:$GW_PORT/api/name" "http://127.0.0.1:$NGINX_PORT/api/name" -s "$WORK/post.lua"
profile_stop
profile_report
