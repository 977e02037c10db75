#!/usr/bin/env bash
# Requests in flight: AI mode against mock peers on loopback. The knowledge base (plain HTTP)
# answers after 2 s; the model host sits behind a CONNECT proxy with a test CA, where nghttpx
# terminates TLS, offers h2 by ALPN and forwards to a backend answering at once (or after
# MODEL_DELAY seconds). N requests are started together (default N = 1000 and 10000, one fresh
# gateway for each), and the gateway's overhead (latency minus the peers' delays) and peak RSS
# (VmHWM) are reported.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need nghttpx openssl python3
COUNTS=${COUNTS:-"1000 10000"}
KB_DELAY=2
MODEL_DELAY=${MODEL_DELAY:-0}
DELAY=$(awk -v a="$KB_DELAY" -v b="$MODEL_DELAY" 'BEGIN { print a + b }')
KB_PORT=18091; BACKEND_PORT=18092; TUNNEL_PORT=18093; TLS_PORT=18094

[ ! -e "$(dirname "$GATEWAY")/config.json" ] || { echo "a config.json lies beside $GATEWAY" >&2; exit 1; }
SITE=$WORK/site
mkdir -p "$SITE" "$WORK/ca"
python3 -c "import sys; sys.path.insert(0, '$ROOT/tests'); from mocks.model_peers import TestCA; TestCA('$WORK/ca')"
cat >"$SITE/config.json" <<JSON
{"dify_key": "dataset-bench", "dify_url": "http://127.0.0.1:$KB_PORT", "deepseek_key": "sk-bench"}
JSON
cat >"$WORK/body.json" <<'JSON'
{"lastName":"杨","gender":"男","birthDate":"2024-03-05 08:30","wuxing":["木","火","土","金","水"],"bazi":{"genderTxt":"乾造","baziStr":"甲辰 丁卯 庚午 庚辰","wuxingStr":"金2 木2 水0 火2 土2","xishen":"水木"}}
JSON

start_peer() {
    python3 "$BENCH_DIR/inflight_peers.py" "$@" >"$WORK/peer-$1.log" 2>&1 &
    PIDS+=("$!")
}
start_peer kb "$KB_PORT" "$KB_DELAY"
start_peer model "$BACKEND_PORT" "$TUNNEL_PORT" "$TLS_PORT" "$MODEL_DELAY"
nghttpx --conf=/dev/null --frontend="127.0.0.1,$TLS_PORT" \
    --backend="127.0.0.1,$BACKEND_PORT;;proto=http/1.1" --workers=1 \
    --frontend-http2-max-concurrent-streams="${H2_STREAMS:-100}" \
    --no-ocsp --no-via --no-server-rewrite --errorlog-file="$WORK/nghttpx.log" \
    --accesslog-file=/dev/null "$WORK/ca/leaf.key" "$WORK/ca/leaf.pem" &
PIDS+=("$!")
wait_port "$KB_PORT"; wait_port "$TUNNEL_PORT"; wait_port "$TLS_PORT"

echo "== requests in flight: knowledge base answers after ${KB_DELAY}s, model after ${MODEL_DELAY}s over h2 (max ${H2_STREAMS:-100} streams per connection)"
for n in $COUNTS; do
    start_gateway "$SITE" HTTPS_PROXY="http://127.0.0.1:$TUNNEL_PORT" SSL_CERT_FILE="$WORK/ca/ca.pem"
    idle=$(rss_kib "$GW_PID")
    result=$(python3 "$BENCH_DIR/loadclient.py" "$n" "$WORK/body.json" '{"bazi":')
    hwm=$(rss_kib "$GW_PID" VmHWM)
    echo "$result idle_rss_KiB=$idle peak_rss_KiB=$hwm peak_per_request_KiB=$(awk -v a="$hwm" -v n="$n" 'BEGIN { printf "%.1f", a / n }')"
    echo "   overhead (latency - ${DELAY}s) ms: $(awk -v r="$result" -v d="$DELAY" 'BEGIN {
        split(r, kv, " "); for (i in kv) { split(kv[i], p, "="); v[p[1]] = p[2] }
        printf "p50=%.0f p99=%.0f max=%.0f", v["p50"] - d * 1000, v["p99"] - d * 1000, v["max"] - d * 1000 }')"
    echo "   knowledge-base warnings: $(grep -c "DIFY WARNING" "$WORK/gateway.log" || true)," \
        "model fallbacks: $(grep -c "LLM FALLBACK" "$WORK/gateway.log" || true)"
    grep -m1 "LLM FALLBACK" "$WORK/gateway.log" | cut -c1-300 || true
    kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true
    sleep 1
done
