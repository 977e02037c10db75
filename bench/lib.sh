# Shared helpers of the benchmark scripts: sourced, never run.
# Everything listens on loopback: the gateway on its fixed port 8099, nginx on 8098.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
GATEWAY=${GATEWAY:-$ROOT/build/release/server/naming-gateway}
ROUNDS=${ROUNDS:-5}
SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-5}
GW_PORT=8099
NGINX_PORT=8098

# Every server and client here may hold tens of thousands of connections: the soft descriptor
# limit goes up to the hard one for all of them (the gateway and the compiled tools raise their
# own).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d /tmp/gateway-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as nobody
PIDS=()

cleanup() {
    local pid
    profile_stop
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

# bench_tool NAME: prints the path of the compiled tool bench/tools/NAME.cpp, building it first
# into build/bench-tools/ when it is missing or older than its source or the tools' shared header.
# Asio is header-only, so the one source file is the whole build (with nghttp2 and OpenSSL, which
# the mock peers' HTTP/2 over TLS needs).
bench_tool() {
    local src=$BENCH_DIR/tools/$1.cpp bin=$ROOT/build/bench-tools/$1
    if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ] || [ "$BENCH_DIR/tools/shared.hpp" -nt "$bin" ]; then
        command -v g++ >/dev/null || { echo "missing g++: run bench/setup.sh" >&2; return 1; }
        mkdir -p "$(dirname "$bin")"
        echo "building $bin" >&2
        # Built aside and moved in: a run started meanwhile never finds half a binary.
        g++ -std=c++20 -O2 -pthread -o "$bin.$$" "$src" -lnghttp2 -lssl -lcrypto >&2 ||
            { rm -f "$bin.$$"; return 1; }
        mv "$bin.$$" "$bin"
    fi
    echo "$bin"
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

# gateway_alive: stops the benchmark with the gateway's last words when it has exited.
gateway_alive() {
    local status=0
    kill -0 "$GW_PID" 2>/dev/null && [ -r "/proc/$GW_PID/stat" ] && return 0
    wait "$GW_PID" 2>/dev/null || status=$?
    echo "the gateway exited (status $status): $(tail -5 "$WORK/gateway.log")" >&2
    exit 1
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

# expect_reply URL STATUS SIZE [curl args...]: the reply a scenario means to measure, checked
# once before it is measured (a scenario that would count redirects or errors stops here).
expect_reply() {
    local url=$1 status=$2 size=$3 got
    shift 3
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@" "$url" || true)
    [ "$got" = "$status $size" ] || { echo "$url answered $got, not $status $size" >&2; exit 1; }
}

# run_wrk MIN_BYTES URL [wrk args...]: prints "req/s p99_ms requests". Fails when any reply was
# not 2xx, or when the replies averaged fewer than MIN_BYTES bytes (head and body): every
# counted reply must be the one the scenario is about.
run_wrk() {
    local min_bytes=$1 url=$2
    shift 2
    wrk -t2 -c64 -d"${SECONDS_PER_ROUND}s" --latency "$@" "$url" | awk -v url="$url" -v min="$min_bytes" '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
            return v;
        }
        function bytes(v) {
            if (v ~ /KB$/) return substr(v, 1, length(v) - 2) * 1024;
            if (v ~ /MB$/) return substr(v, 1, length(v) - 2) * 1048576;
            if (v ~ /GB$/) return substr(v, 1, length(v) - 2) * 1073741824;
            return substr(v, 1, length(v) - 1) + 0;
        }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Requests/sec:" { rps = $2 }
        / requests in / { total = $1; read = bytes($5) }
        / Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { err = $0 }
        END {
            if (bad != "" || err != "") { print "wrk " url ": " bad " non-2xx/3xx, " err > "/dev/stderr"; exit 1 }
            if (total == 0 || read / total < min) {
                printf "wrk %s: %d replies of %.0f bytes on average, expected at least %d\n", url, total, (total ? read / total : 0), min > "/dev/stderr";
                exit 1
            }
            printf "%.0f %.3f %d\n", rps, p99, total
        }'
}

cpu_ticks() {  # pid...: user + system CPU time of the processes, in clock ticks
    local pid total=0
    for pid in "$@"; do
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    done
    echo "$total"
}

# measured_wrk PIDS MIN_BYTES URL [wrk args...]: run_wrk, plus the CPU time PIDS (a quoted list) spent
# per request in microseconds: "req/s p99_ms cpu_us"
measured_wrk() {
    local pids=$1 before after rps p99 total
    shift
    before=$(cpu_ticks $pids)
    local out
    out=$(run_wrk "$@") || exit 1
    read -r rps p99 total <<<"$out"
    after=$(cpu_ticks $pids)
    echo "$rps $p99 $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$total" \
        'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
}

median() {  # numbers on stdin, one a line
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# compare NAME MIN_BYTES GATEWAY_URL NGINX_URL [wrk args...]: ROUNDS alternating rounds, the gateway first
# in odd rounds and nginx first in even ones; per-round and median figures. The servers' CPU
# time per request (nginx: master and workers) drifts less than req/s on a shared machine.
compare() {
    local name=$1 min_bytes=$2 gw_url=$3 ng_url=$4
    shift 4
    local r gw ng gw_rps gw_p99 gw_cpu ng_rps ng_p99 ng_cpu
    local gw_pids=$GW_PID ng_pids
    ng_pids=$(nginx_pids)
    local -a gw_r=() gw_l=() gw_c=() ng_r=() ng_l=() ng_c=() ratio=()
    local row="%-6s %12s %10s %10s %12s %10s %10s %8s\n"
    echo "== $name: $ROUNDS rounds of ${SECONDS_PER_ROUND}s, wrk -t2 -c64"
    printf "$row" round gw_req/s gw_p99ms gw_us/req nginx_req/s ng_p99ms ng_us/req ratio
    for r in $(seq "$ROUNDS"); do
        if [ $((r % 2)) -eq 1 ]; then
            gw=$(measured_wrk "$gw_pids" "$min_bytes" "$gw_url" "$@") || exit 1
            ng=$(measured_wrk "$ng_pids" "$min_bytes" "$ng_url" "$@") || exit 1
        else
            ng=$(measured_wrk "$ng_pids" "$min_bytes" "$ng_url" "$@") || exit 1
            gw=$(measured_wrk "$gw_pids" "$min_bytes" "$gw_url" "$@") || exit 1
        fi
        read -r gw_rps gw_p99 gw_cpu <<<"$gw"
        read -r ng_rps ng_p99 ng_cpu <<<"$ng"
        gw_r+=("$gw_rps"); gw_l+=("$gw_p99"); gw_c+=("$gw_cpu")
        ng_r+=("$ng_rps"); ng_l+=("$ng_p99"); ng_c+=("$ng_cpu")
        ratio+=("$(awk -v a="$gw_rps" -v b="$ng_rps" 'BEGIN { printf "%.2f", a / b }')")
        printf "$row" "$r" "$gw_rps" "$gw_p99" "$gw_cpu" "$ng_rps" "$ng_p99" "$ng_cpu" "${ratio[-1]}"
    done
    printf "$row" median \
        "$(printf '%s\n' "${gw_r[@]}" | median)" "$(printf '%s\n' "${gw_l[@]}" | median)" \
        "$(printf '%s\n' "${gw_c[@]}" | median)" \
        "$(printf '%s\n' "${ng_r[@]}" | median)" "$(printf '%s\n' "${ng_l[@]}" | median)" \
        "$(printf '%s\n' "${ng_c[@]}" | median)" "$(printf '%s\n' "${ratio[@]}" | median)"
}

rss_kib() {  # pid [field]: VmRSS (or VmHWM) of a process in KiB
    awk -v f="${2:-VmRSS}:" '$1 == f { print $2 }' "/proc/$1/status"
}

nginx_pids() {  # nginx's master and workers, on one line
    echo "$NGINX_PID" $(pgrep -P "$NGINX_PID")
}

# nginx's RSS: master plus workers.
nginx_rss_kib() {
    local total=0 pid
    for pid in $(nginx_pids); do
        total=$((total + $(rss_kib "$pid" "${1:-VmRSS}")))
    done
    echo "$total"
}

# profile_start PID: when PERF=<file> is set, records the process's CPU profile into it until
# profile_stop (perf record -g with cpu-clock samples: the machine exposes no hardware counters).
# Samples are taken only while the process runs, so rounds of another server in between add
# nothing.
profile_start() {
    [ -n "${PERF:-}" ] || return 0
    command -v perf >/dev/null || { echo "missing perf: run bench/setup.sh" >&2; exit 1; }
    perf record -g -e cpu-clock -F 499 -o "$PERF" -p "$1" 2>"$WORK/perf.log" &
    PERF_PID=$!
}

profile_stop() {
    [ -n "${PERF_PID:-}" ] || return 0
    kill -INT "$PERF_PID" 2>/dev/null || true
    wait "$PERF_PID" 2>/dev/null || true
    PERF_PID=
}

# profile_report: when PERF is set, the libraries and the functions that took the most samples
# in its profile (self time).
profile_report() {
    [ -n "${PERF:-}" ] || return 0
    echo "== where the gateway's CPU went (self time, top entries; $PERF)"
    # head ends the pipes early: that is no failure of the benchmark.
    perf report -i "$PERF" --no-children --sort dso --stdio -g none 2>/dev/null |
        grep -E '^ +[0-9]' | head -10 || true
    perf report -i "$PERF" --no-children --sort dso,symbol --percent-limit 0.7 --stdio -g none \
        2>/dev/null | grep -E '^ +[0-9]' | cut -c1-120 | head -30 || true
}
