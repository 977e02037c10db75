#!/usr/bin/env bash
# Requests in flight: AI mode against mock peers on loopback. N requests are started together
# (one fresh gateway for each N) and the gateway's overhead (latency minus the peers' delays),
# the requests answered by the model, the model fallbacks and the peak RSS (VmHWM) are reported.
#
# The knowledge base answers after KB_DELAY seconds (2 by default), over plain HTTP/1.1
# (KB=http, the default) or over HTTPS with HTTP/2 (KB=h2), as a hosted knowledge base is
# reached. The model host sits behind a CONNECT proxy with a test CA and answers over HTTPS with
# HTTP/2 after MODEL_DELAY seconds (0 by default; a real model takes 10-30 s). The HTTPS peers
# are served by the mock itself (TLS_FRONT=mock, the default), or by nghttpx terminating TLS in
# front of the HTTP/1.1 mocks, one backend connection per request in flight (TLS_FRONT=nghttpx,
# as the figures before 2026-12-18 afternoon were taken).
#
# The mock peers and the load client are compiled programs (bench/tools/, built on first use) and,
# like the nghttpx fronts, each run WORKERS threads (the machine's cores by default), so that none
# of them is what bounds a figure; each N reports
# the share of the machine's CPU the gateway, the mocks, the client and other work took, and the
# busiest single mock thread and client worker (one near 100 % of a core would be a bound).
#
#   COUNTS="1000 10000" KB=http|h2 KB_DELAY=2 MODEL_DELAY=0 H2_STREAMS=100 WORKERS=2 \
#       TLS_FRONT=mock|nghttpx bench/inflight.sh
#   PERF=<file>  also records the gateway's CPU profile of the last N (perf record -g,
#                cpu-clock samples) and prints where the time went.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
TLS_FRONT=${TLS_FRONT:-mock}
case "$TLS_FRONT" in
    mock) need openssl python3 ;;
    nghttpx) need nghttpx openssl python3 ;;
    *) echo "TLS_FRONT is mock or nghttpx" >&2; exit 1 ;;
esac
export H2_STREAMS=${H2_STREAMS:-100}  # read by the mock peers too
MOCK_PEER=$(bench_tool mock_peer)
LOAD_CLIENT=$(bench_tool load_client)
COUNTS=${COUNTS:-"1000 10000"}
KB=${KB:-http}
KB_DELAY=${KB_DELAY:-2}
MODEL_DELAY=${MODEL_DELAY:-0}
export WORKERS=${WORKERS:-$(nproc)}  # read by the mock peers and the load client too
# Python makes the test CA, with the tests' own helper; called directly, not through a version
# manager's shim (0.4 s of CPU per start).
PYTHON=$(python3 -c 'import sys; print(sys.executable)')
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
"$PYTHON" -c "import sys; sys.path.insert(0, '$ROOT/tests')
from mocks.model_peers import DEEPSEEK_HOST, GEMINI_HOST, TestCA
TestCA('$WORK/ca', hosts=(DEEPSEEK_HOST, GEMINI_HOST, '127.0.0.1'))"
cat >"$SITE/config.json" <<JSON
{"dify_key": "dataset-bench", "dify_url": "$KB_URL", "deepseek_key": "sk-bench"}
JSON
cat >"$WORK/body.json" <<'JSON'
{"lastName":"杨","gender":"男","birthDate":"2024-03-05 08:30","wuxing":["木","火","土","金","水"],"bazi":{"genderTxt":"乾造","baziStr":"甲辰 丁卯 庚午 庚辰","wuxingStr":"金2 木2 水0 火2 土2","xishen":"水木"}}
JSON

PEER_PIDS=(); PEER_NAMES=()
# start_peer NAME KIND ARGS...: the mock peer KIND (see mock_peer.cpp), its output in peer-NAME.log.
start_peer() {
    local name=$1
    shift
    "$MOCK_PEER" "$@" >"$WORK/peer-$name.log" 2>&1 &
    PIDS+=("$!"); PEER_PIDS+=("$!"); PEER_NAMES+=("$name")
}
# start_tls_front NAME PORT BACKEND_PORT: nghttpx offering h2 (and HTTP/1.1) over TLS.
start_tls_front() {
    nghttpx --conf=/dev/null --frontend="127.0.0.1,$2" \
        --backend="127.0.0.1,$3;;proto=http/1.1" --workers="$WORKERS" \
        --frontend-http2-max-concurrent-streams="$H2_STREAMS" \
        --no-ocsp --no-via --no-server-rewrite --errorlog-file="$WORK/nghttpx-$1.log" \
        --accesslog-file=/dev/null "$WORK/ca/leaf.key" "$WORK/ca/leaf.pem" 2>>"$WORK/nghttpx-$1.log" &
    PIDS+=("$!"); PEER_PIDS+=("$!"); PEER_NAMES+=("$1-tls")
}
# The machine's CPU time in clock ticks, all cores: "busy idle".
machine_ticks() {
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6 }' /proc/stat
}
# The mock peers' CPU ticks: "NAME proc PID TICKS" for each process (nghttpx's worker process is a
# child of the one started, a mock peer is one process of WORKERS threads; a process's figure
# holds all its threads), and "NAME thread TID TICKS" for each of their threads.
peer_ticks() {
    local i pid
    for i in "${!PEER_PIDS[@]}"; do
        for pid in "${PEER_PIDS[$i]}" $(pgrep -P "${PEER_PIDS[$i]}"); do
            awk -v n="${PEER_NAMES[$i]}" '{ print n, "proc", $1, $14 + $15 }' "/proc/$pid/stat"
            cat /proc/"$pid"/task/*/stat 2>/dev/null |
                awk -v n="${PEER_NAMES[$i]}" '{ print n, "thread", $1, $14 + $15 }'
        done
    done
}
# wait_ready LOG: a mock peer says "ready" once all its threads' sockets listen.
wait_ready() {
    local i
    for i in $(seq 500); do
        grep -q '^ready' "$1" && return 0
        sleep 0.01
    done
    echo "a mock peer did not start: $(cat "$1")" >&2
    exit 1
}
CERT=$WORK/ca/leaf.pem; KEY=$WORK/ca/leaf.key
if [ "$TLS_FRONT" = mock ]; then
    if [ "$KB" = http ]; then
        start_peer kb kb "$KB_PORT" "$KB_DELAY"
    else
        start_peer kb kb-h2 "$KB_TLS_PORT" "$KB_DELAY" "$CERT" "$KEY"
    fi
    start_peer model model-h2 "$TUNNEL_PORT" "$TLS_PORT" "$MODEL_DELAY" "$CERT" "$KEY"
    wait_ready "$WORK/peer-kb.log"; wait_ready "$WORK/peer-model.log"
else
    start_peer kb kb "$KB_PORT" "$KB_DELAY"
    start_peer model model "$BACKEND_PORT" "$TUNNEL_PORT" "$TLS_PORT" "$MODEL_DELAY"
    start_tls_front model "$TLS_PORT" "$BACKEND_PORT"
    [ "$KB" = http ] || start_tls_front kb "$KB_TLS_PORT" "$KB_PORT"
    wait_ready "$WORK/peer-kb.log"; wait_ready "$WORK/peer-model.log"; wait_port "$TLS_PORT"
    [ "$KB" = http ] || wait_port "$KB_TLS_PORT"
fi

echo "== requests in flight: knowledge base over $KB answers after ${KB_DELAY}s, model after" \
    "${MODEL_DELAY}s over h2 (the h2 peers allow $H2_STREAMS streams per connection, TLS by" \
    "$TLS_FRONT); $WORKERS workers per mock peer, TLS front and load client"
last=${COUNTS##* }
declare -A reports  # how many bursts each peer had reported before this N
for n in $COUNTS; do
    start_gateway "$SITE" HTTPS_PROXY="http://127.0.0.1:$TUNNEL_PORT" SSL_CERT_FILE="$WORK/ca/ca.pem"
    idle=$(rss_kib "$GW_PID")
    gateway_alive
    if [ "$n" = "$last" ]; then
        profile_start "$GW_PID"
    fi
    gw_before=$(cpu_ticks "$GW_PID"); peer_ticks >"$WORK/peers.before"
    for peer in kb model; do reports[$peer]=$(grep -ac '^arrivals' "$WORK/peer-$peer.log" || true); done
    read -r busy_before idle_before <<<"$(machine_ticks)"
    TIMEFORMAT='%U %S %R'
    client_status=0
    result=$( { time "$LOAD_CLIENT" "$n" "$WORK/body.json" '{"bazi":' \
        2>"$WORK/client.err"; } 2>"$WORK/client.time") || client_status=$?
    cat "$WORK/client.err" >&2
    gateway_alive
    [ "$client_status" = 0 ] || { echo "the load client failed (status $client_status)" >&2; exit 1; }
    read -r busy_after idle_after <<<"$(machine_ticks)"
    gw=$(($(cpu_ticks "$GW_PID") - gw_before)); peer_ticks >"$WORK/peers.after"
    cpu_ms=$(awk -v t="$gw" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t * 1000 / hz }')
    hwm=$(rss_kib "$GW_PID" VmHWM)
    profile_stop
    echo "$result idle_rss_KiB=$idle peak_rss_KiB=$hwm peak_per_request_KiB=$(awk -v a="$hwm" -v n="$n" 'BEGIN { printf "%.1f", a / n }') gateway_cpu_ms=$cpu_ms"
    echo "   overhead (latency - ${DELAY}s) ms: $(awk -v r="$result" -v d="$DELAY" 'BEGIN {
        split(r, kv, " "); for (i in kv) { split(kv[i], p, "="); v[p[1]] = p[2] }
        printf "p50=%.0f p90=%.0f p99=%.0f max=%.0f", v["p50"] - d * 1000, v["p90"] - d * 1000,
            v["p99"] - d * 1000, v["max"] - d * 1000 }')"
    echo "   knowledge-base warnings: $(grep -c "DIFY WARNING" "$WORK/gateway.log" || true)," \
        "model fallbacks: $(grep -c "LLM FALLBACK" "$WORK/gateway.log" || true)," \
        "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    # Where the machine's CPU went while the requests ran: the others' share is what other work
    # on the shared machine took. A single thread of a mock or a client worker near 100 % of a
    # core would have been a bound of its own.
    read -r cu cs wall <"$WORK/client.time"
    awk -v hz="$(getconf CLK_TCK)" -v gw="$gw" -v names="${PEER_NAMES[*]}" -v wall="$wall" \
        -v client="$(awk -v u="$cu" -v s="$cs" 'BEGIN { print u + s }')" \
        -v client_max="$(awk -v r="$result" 'BEGIN { n = split(r, kv, " ")
            for (i = 1; i <= n; i++) if (sub(/^worker_cpu_max_s=/, "", kv[i])) print kv[i] }')" \
        -v busy=$((busy_after - busy_before)) -v idle=$((idle_after - idle_before)) -v cores="$(nproc)" '
        FNR == 1 { file++ }
        { key = $1 " " $2 " " $3 }
        file == 1 { before[key] = $4; next }
        { t = ($4 - before[key]) / hz }  # a thread or process born during the run counts whole
        $2 == "proc" { peer[$1] += t; peers += t }
        $2 == "thread" && t > busiest { busiest = t; busiest_name = $1 }
        END {
            n = split(names, name, " ")
            for (i = 1; i <= n; i++) list = list sprintf("%s%s %.2f", (i > 1 ? ", " : ""), name[i], peer[name[i]])
            gw /= hz; total = (busy + idle) / hz; others = busy / hz - gw - peers - client
            if (others < 0) others = 0
            printf "   CPU s over %ss wall, %d cores: gateway %.2f, mock peers %.2f (%s), load client %.2f, other work %.2f, idle %.2f\n",
                wall, cores, gw, peers, list, client, others, idle / hz
            printf "   CPU share of the machine (%% of wall x cores): gateway=%.0f mock_peers=%.0f load_client=%.0f other=%.0f idle=%.0f;",
                100 * gw / total, 100 * peers / total, 100 * client / total, 100 * others / total, 100 * idle / hz / total
            printf " busiest thread (%% of a core): mock=%.0f (%s) client_worker=%.0f\n",
                100 * busiest / wall, busiest_name, 100 * client_max / wall
        }' "$WORK/peers.before" "$WORK/peers.after"
    grep -m1 "DIFY WARNING" "$WORK/gateway.log" | cut -c1-300 || true
    grep -m1 "LLM FALLBACK" "$WORK/gateway.log" | cut -c1-300 || true
    kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true
    # How long the gateway took to hand the burst's calls out, as each peer saw them arrive: a
    # peer reports a burst once nothing came for a second.
    for peer in kb model; do
        report="none reported"
        for i in $(seq 50); do
            if [ "$(grep -ac '^arrivals' "$WORK/peer-$peer.log" || true)" -gt "${reports[$peer]}" ]; then
                report=$(grep -a '^arrivals' "$WORK/peer-$peer.log" | tail -1)
                break
            fi
            sleep 0.1
        done
        echo "   $peer calls: $report"
    done
done
profile_report
