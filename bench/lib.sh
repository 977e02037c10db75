# Shared helpers of the benchmark scripts: sourced, never run.
# Everything listens on loopback: the gateway on its fixed port 8099, nginx on 8098.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
GATEWAY=${GATEWAY:-$ROOT/build/release/server/naming-gateway}
ROUNDS=${ROUNDS:-5}
SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-5}
GW_PORT=8099
NGINX_PORT=8098

WORK=$(mktemp -d /tmp/gateway-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as nobody
PIDS=()

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool: run bench/setup.sh" >&2; exit 1; }
    done
    [ -x "$GATEWAY" ] || { echo "missing $GATEWAY: build the naming-gateway target" >&2; exit 1; }
}

wait_port() {  # port: wait up to 5 s for a listener
    local i
    for i in $(seq 500); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.01
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

# start_gateway DIR [ENV...]: the gateway serving DIR (its working directory).
start_gateway() {
    local dir=$1 i
    shift
    # The port is fixed: wait for any other instance (a test run, say) to let it go.
    for i in $(seq 600); do
        (exec 3<>/dev/tcp/127.0.0.1/"$GW_PORT") 2>/dev/null || break
        [ "$i" -lt 600 ] || { echo "port $GW_PORT stays busy" >&2; exit 1; }
        sleep 0.1
    done
    (cd "$dir" && exec env "$@" "$GATEWAY" >"$WORK/gateway.log" 2>&1) &
    GW_PID=$!
    PIDS+=("$GW_PID")
    wait_port "$GW_PORT"
    kill -0 "$GW_PID" 2>/dev/null || { echo "the gateway did not start: $(cat "$WORK/gateway.log")" >&2; exit 1; }
}

# start_nginx DIR [EXTRA_SERVER_DIRECTIVES]: nginx, 2 workers, sendfile on, no access log,
# serving DIR.
start_nginx() {
    local dir=$1 extra=${2:-}
    mkdir -p "$WORK/nginx"
    cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 20000; }
http {
    include /etc/nginx/mime.types;
    sendfile on;
    tcp_nopush on;
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx/body;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $dir;
        $extra
    }
}
CONF
    nginx -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
    NGINX_PID=$!
    PIDS+=("$NGINX_PID")
    wait_port "$NGINX_PORT"
}

# run_wrk URL [wrk args...]: prints "req/s p99_ms"
run_wrk() {
    local url=$1
    shift
    wrk -t2 -c64 -d"${SECONDS_PER_ROUND}s" --latency "$@" "$url" | awk -v url="$url" '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
            return v;
        }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Requests/sec:" { rps = $2 }
        / Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { err = $0 }
        END {
            if (bad != "" || err != "") print "wrk " url ": " bad " non-2xx/3xx, " err > "/dev/stderr";
            printf "%.0f %.3f\n", rps, p99
        }'
}

median() {  # numbers on stdin, one a line
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# compare NAME GATEWAY_URL NGINX_URL [wrk args...]: ROUNDS alternating rounds, the gateway first
# in odd rounds and nginx first in even ones; per-round and median figures.
compare() {
    local name=$1 gw_url=$2 ng_url=$3
    shift 3
    local r gw ng gw_rps gw_p99 ng_rps ng_p99
    local -a gw_r=() gw_l=() ng_r=() ng_l=() ratio=()
    echo "== $name: $ROUNDS rounds of ${SECONDS_PER_ROUND}s, wrk -t2 -c64"
    printf "%-6s %12s %10s %12s %10s %8s\n" round gw_req/s gw_p99ms nginx_req/s ng_p99ms ratio
    for r in $(seq "$ROUNDS"); do
        if [ $((r % 2)) -eq 1 ]; then
            gw=$(run_wrk "$gw_url" "$@"); ng=$(run_wrk "$ng_url" "$@")
        else
            ng=$(run_wrk "$ng_url" "$@"); gw=$(run_wrk "$gw_url" "$@")
        fi
        read -r gw_rps gw_p99 <<<"$gw"
        read -r ng_rps ng_p99 <<<"$ng"
        gw_r+=("$gw_rps"); gw_l+=("$gw_p99"); ng_r+=("$ng_rps"); ng_l+=("$ng_p99")
        ratio+=("$(awk -v a="$gw_rps" -v b="$ng_rps" 'BEGIN { printf "%.2f", a / b }')")
        printf "%-6s %12s %10s %12s %10s %8s\n" "$r" "$gw_rps" "$gw_p99" "$ng_rps" "$ng_p99" "${ratio[-1]}"
    done
    printf "%-6s %12s %10s %12s %10s %8s\n" median \
        "$(printf '%s\n' "${gw_r[@]}" | median)" "$(printf '%s\n' "${gw_l[@]}" | median)" \
        "$(printf '%s\n' "${ng_r[@]}" | median)" "$(printf '%s\n' "${ng_l[@]}" | median)" \
        "$(printf '%s\n' "${ratio[@]}" | median)"
}

rss_kib() {  # pid [field]: VmRSS (or VmHWM) of a process in KiB
    awk -v f="${2:-VmRSS}:" '$1 == f { print $2 }' "/proc/$1/status"
}

# nginx's RSS: master plus workers.
nginx_rss_kib() {
    local total=0 pid
    for pid in $NGINX_PID $(pgrep -P "$NGINX_PID"); do
        total=$((total + $(rss_kib "$pid" "${1:-VmRSS}")))
    done
    echo "$total"
}
