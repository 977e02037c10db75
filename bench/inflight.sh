#!/usr/bin/env bash
# Requests in flight: AI mode against mock peers on loopback. N requests are started together
# (one fresh gateway for each N) and the gateway's overhead (latency minus the peers' delays),
# the requests answered by the model, the model fallbacks and the peak RSS (VmHWM) are reported.
#
# The knowledge base answers after KB_DELAY seconds (2 by default), over plain HTTP/1.1
# (KB=http, the default) or over HTTPS offering HTTP/2 (KB=h2: nghttpx terminates TLS in front
# of the same backend, as a hosted knowledge base is reached). The model host sits behind a
# CONNECT proxy with a test CA, where nghttpx terminates TLS, offers h2 by ALPN and forwards to a
# backend answering after MODEL_DELAY seconds (0 by default; a real model takes 10-30 s).
#
#   COUNTS="1000 10000" KB=http|h2 KB_DELAY=2 MODEL_DELAY=0 H2_STREAMS=100 bench/inflight.sh
#   PERF=<file>  also records the gateway's CPU profile of the last N (perf record -g,
#                cpu-clock samples) and prints where the time went.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need nghttpx openssl python3
COUNTS=${COUNTS:-"1000 10000"}
KB=${KB:-http}
KB_DELAY=${KB_DELAY:-2}
MODEL_DELAY=${MODEL_DELAY:-0}
DELAY=$(awk -v a="$KB_DELAY" -v b="$MODEL_DELAY" 'BEGIN { print a + b }')
KB_PORT=18091; BACKEND_PORT=18092; TUNNEL_PORT=18093; TLS_PORT=18094; KB_TLS_PORT=18095
case "$KB" in
    http) KB_URL="http://127.0.0.1:$KB_PORT" ;;
    h2) KB_URL="https://127.0.0.1:$KB_TLS_PORT" ;;  # loopback: never through the proxy
    *) echo "KB is http or h2" >&2; exit 1 ;;
esac
[ -z "${PERF:-}" ] || command -v perf >/dev/null || { echo "missing perf: run bench/setup.sh" >&2; exit 1; }

[ ! -e "$(dirname "$GATEWAY")/config.json" ] || { echo "a config.json lies beside $GATEWAY" >&2; exit 1; }
SITE=$WORK/site
mkdir -p "$SITE" "$WORK/ca"
python3 -c "import sys; sys.path.insert(0, '$ROOT/tests')
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, TestCA
TestCA('$WORK/ca', hosts=(DEEPSEEK_HOST, GEMINI_HOST, '127.0.0.1'))"
cat >"$SITE/config.json" <<JSON
{"dify_key": "dataset-bench", "dify_url": "$KB_URL", "deepseek_key": "sk-bench"}
JSON
cat >"$WORK/body.json" <<'JSON'
{"lastName":"杨","gender":"男","birthDate":"2024-03-05 08:30","wuxing":["木","火","土","金","水"],"bazi":{"genderTxt":"乾造","baziStr":"甲辰 丁卯 庚午 庚辰","wuxingStr":"金2 木2 水0 火2 土2","xishen":"水木"}}
JSON

PEER_PIDS=(); PEER_NAMES=()
start_peer() {
    python3 "$BENCH_DIR/inflight_peers.py" "$@" >"$WORK/peer-$1.log" 2>&1 &
    PIDS+=("$!"); PEER_PIDS+=("$!"); PEER_NAMES+=("$1")
}
# start_tls_front NAME PORT BACKEND_PORT: nghttpx offering h2 (and HTTP/1.1) over TLS.
start_tls_front() {
    nghttpx --conf=/dev/null --frontend="127.0.0.1,$2" \
        --backend="127.0.0.1,$3;;proto=http/1.1" --workers=1 \
        --frontend-http2-max-concurrent-streams="${H2_STREAMS:-100}" \
        --no-ocsp --no-via --no-server-rewrite --errorlog-file="$WORK/nghttpx-$1.log" \
        --accesslog-file=/dev/null "$WORK/ca/leaf.key" "$WORK/ca/leaf.pem" &
    PIDS+=("$!"); PEER_PIDS+=("$!"); PEER_NAMES+=("$1-tls")
}
# The machine's CPU time in clock ticks, all cores: "busy idle".
machine_ticks() {
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6 }' /proc/stat
}
# Each mock peer's CPU ticks, in PEER_NAMES order (nghttpx works in a child process).
peer_ticks() {
    local pid
    for pid in "${PEER_PIDS[@]}"; do echo -n "$(cpu_ticks "$pid" $(pgrep -P "$pid")) "; done
}
start_peer kb "$KB_PORT" "$KB_DELAY"
start_peer model "$BACKEND_PORT" "$TUNNEL_PORT" "$TLS_PORT" "$MODEL_DELAY"
start_tls_front model "$TLS_PORT" "$BACKEND_PORT"
[ "$KB" = http ] || start_tls_front kb "$KB_TLS_PORT" "$KB_PORT"
wait_port "$KB_PORT"; wait_port "$TUNNEL_PORT"; wait_port "$TLS_PORT"
[ "$KB" = http ] || wait_port "$KB_TLS_PORT"

echo "== requests in flight: knowledge base over $KB answers after ${KB_DELAY}s, model after" \
    "${MODEL_DELAY}s over h2 (the h2 peers allow ${H2_STREAMS:-100} streams per connection)"
last=${COUNTS##* }
for n in $COUNTS; do
    start_gateway "$SITE" HTTPS_PROXY="http://127.0.0.1:$TUNNEL_PORT" SSL_CERT_FILE="$WORK/ca/ca.pem"
    idle=$(rss_kib "$GW_PID")
    if [ -n "${PERF:-}" ] && [ "$n" = "$last" ]; then
        perf record -g -e cpu-clock -F 499 -o "$PERF" -p "$GW_PID" 2>"$WORK/perf.log" &
        perf_pid=$!
    fi
    gw_before=$(cpu_ticks "$GW_PID"); peers_before=$(peer_ticks)
    read -r busy_before idle_before <<<"$(machine_ticks)"
    TIMEFORMAT='%U %S %R'
    result=$( { time python3 "$BENCH_DIR/loadclient.py" "$n" "$WORK/body.json" '{"bazi":' \
        2>"$WORK/client.err"; } 2>"$WORK/client.time")
    cat "$WORK/client.err" >&2
    read -r busy_after idle_after <<<"$(machine_ticks)"
    gw=$(($(cpu_ticks "$GW_PID") - gw_before)); peers_after=$(peer_ticks)
    cpu_ms=$(awk -v t="$gw" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t * 1000 / hz }')
    hwm=$(rss_kib "$GW_PID" VmHWM)
    if [ -n "${perf_pid:-}" ]; then
        kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
        perf_pid=
    fi
    echo "$result idle_rss_KiB=$idle peak_rss_KiB=$hwm peak_per_request_KiB=$(awk -v a="$hwm" -v n="$n" 'BEGIN { printf "%.1f", a / n }') gateway_cpu_ms=$cpu_ms"
    echo "   overhead (latency - ${DELAY}s) ms: $(awk -v r="$result" -v d="$DELAY" 'BEGIN {
        split(r, kv, " "); for (i in kv) { split(kv[i], p, "="); v[p[1]] = p[2] }
        printf "p50=%.0f p90=%.0f p99=%.0f max=%.0f", v["p50"] - d * 1000, v["p90"] - d * 1000,
            v["p99"] - d * 1000, v["max"] - d * 1000 }')"
    echo "   knowledge-base warnings: $(grep -c "DIFY WARNING" "$WORK/gateway.log" || true)," \
        "model fallbacks: $(grep -c "LLM FALLBACK" "$WORK/gateway.log" || true)," \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    # Where the machine's CPU went while the requests ran: the others' share is what other work
    # on the shared machine took. The mock peers and the load client are single-threaded (nghttpx
    # has one worker): one of them near the wall time was a bound of its own.
    read -r cu cs wall <"$WORK/client.time"
    echo "   CPU s over ${wall}s wall, $(nproc) cores: $(awk -v hz="$(getconf CLK_TCK)" \
        -v gw="$gw" -v before="$peers_before" -v after="$peers_after" -v names="${PEER_NAMES[*]}" \
        -v cu="$cu" -v cs="$cs" -v busy=$((busy_after - busy_before)) \
        -v idle=$((idle_after - idle_before)) 'BEGIN {
        n = split(names, name, " "); split(before, b, " "); split(after, a, " ")
        for (i = 1; i <= n; i++) { t = (a[i] - b[i]) / hz; peers += t
            list = list sprintf("%s%s %.2f", (i > 1 ? ", " : ""), name[i], t) }
        client = cu + cs; others = busy / hz - gw / hz - peers - client
        printf "gateway %.2f, mock peers %.2f (%s), load client %.2f, other work %.2f, idle %.2f",
            gw / hz, peers, list, client, (others > 0 ? others : 0), idle / hz }')"
    grep -m1 "DIFY WARNING" "$WORK/gateway.log" | cut -c1-300 || true
    grep -m1 "LLM FALLBACK" "$WORK/gateway.log" | cut -c1-300 || true
    kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true
    sleep 1
    # How long the gateway took to hand the burst's calls out, as each peer saw them arrive.
    for peer in kb model; do
        echo "   $peer calls: $(grep -a arrivals "$WORK/peer-$peer.log" | tail -1)"
    done
done
if [ -n "${PERF:-}" ]; then
    echo "== where the gateway's CPU went (self time, top entries; $PERF)"
    perf report -i "$PERF" --no-children --sort dso --stdio -g none 2>/dev/null |
        grep -E '^ +[0-9]' | head -10
    perf report -i "$PERF" --no-children --sort dso,symbol --percent-limit 0.7 --stdio -g none \
        2>/dev/null | grep -E '^ +[0-9]' | cut -c1-120 | head -30
fi
