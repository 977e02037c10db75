#!/usr/bin/env bash
# Every comparison and naming case against one gateway binary in one go, so that all figures
# share the machine's conditions: the gateway against nginx on GET / (4 KiB page) and the 64 KiB
# asset (static_small.sh), the 64 MiB file (large_file.sh) and the Local Fallback endpoint
# (fallback.sh); then N = 10,000 naming requests with the knowledge base on HTTPS/h2 answering
# after 2 s and the model at once, and RUNS runs of N = 5,000 with the same knowledge base and
# the model after 10 s (inflight.sh): both peers as hosted ones answer, over HTTPS with HTTP/2
# within their usual times. Each script's output is shown as it runs and kept in OUT; a summary
# table follows at the end.
#
#   GATEWAY=<binary> RUNS=5 OUT=<dir> PERF=<dir> bench/one_run.sh
#
# PERF=<dir> records the gateway's CPU profile of each case into <dir>/<case>.data (for
# static_small.sh both of its scenarios in one). ROUNDS, SECONDS_PER_ROUND and WORKERS pass on
# to the scripts; KB_COUNT and MODEL_COUNT change the two naming cases' N (a quick check of the
# tooling, say). Run it in a private network namespace, as every benchmark here.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
export GATEWAY=$(realpath "${GATEWAY:-$BENCH_DIR/../build/release/server/naming-gateway}")
[ -x "$GATEWAY" ] || { echo "missing $GATEWAY: build the naming-gateway target" >&2; exit 1; }
RUNS=${RUNS:-5}
KB_COUNT=${KB_COUNT:-10000}
MODEL_COUNT=${MODEL_COUNT:-5000}
OUT=${OUT:-$(mktemp -d /tmp/one-run.XXXXXX)}
PROFILES=${PERF:-}
mkdir -p "$OUT"
[ -z "$PROFILES" ] || mkdir -p "$PROFILES"

# run_case NAME SCRIPT [VAR=VALUE...]: the script with those settings, its output shown and
# kept in OUT/NAME.log. A case that fails is marked in the table and the others still run.
run_case() {
    local name=$1 script=$2 perf=
    shift 2
    [ -z "$PROFILES" ] || perf=$PROFILES/$name.data
    echo "=== $name ($(date -u +%H:%M:%S))"
    # PERF is always set explicitly: the directory given to this script is no file for perf.
    if ! env PERF="$perf" "$@" "$BENCH_DIR/$script" 2>&1 | tee "$OUT/$name.log"; then
        echo "FAILED" | tee -a "$OUT/$name.log"
    fi
}

started="$(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
run_case static_small static_small.sh
run_case large_file large_file.sh
run_case fallback fallback.sh
run_case "kb-h2-2s-$KB_COUNT" inflight.sh COUNTS="$KB_COUNT" KB=h2 KB_DELAY=2 MODEL_DELAY=0
naming_cases=("kb-h2-2s-$KB_COUNT")
for run in $(seq "$RUNS"); do
    run_case "model-10s-$MODEL_COUNT-run$run" inflight.sh COUNTS="$MODEL_COUNT" KB=h2 KB_DELAY=2 \
        MODEL_DELAY=10
    naming_cases+=("model-10s-$MODEL_COUNT-run$run")
done

echo
echo "=== summary: $GATEWAY, $(nproc) cores; started $started, ended $(date -u '+%H:%M UTC')," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); logs in $OUT"
echo
echo "Against nginx (ratio: the median of the rounds' gateway/nginx ratios, the rounds' range):"
printf "%-34s %-18s %s\n" scenario "ratio (range)" "gateway | nginx (medians)"
for name in static_small large_file fallback; do
    # compare() rows: round gw_req/s gw_p99ms gw_us/req nginx_req/s ng_p99ms ng_us/req ratio;
    # large_file.sh rows: round gw_MB/s nginx_MB/s ratio. Each scenario opens with "== NAME:".
    awk -v logfile="$OUT/$name.log" '
        function flush() {
            if (scenario == "") return
            if (median == "") { printf "%-34s %s\n", scenario, "failed (" logfile ")"; return }
            printf "%-34s %-18s %s\n", scenario, sprintf("%.2f (%.2f-%.2f)", median, lo, hi), detail
        }
        /^== where/ { next }  # a profile report
        /^== / { flush(); scenario = substr($0, 4); sub(/:.*/, "", scenario); median = ""; lo = ""; hi = "" }
        $1 ~ /^[0-9]+$/ && scenario != "" { if (lo == "" || $NF < lo) lo = $NF; if (hi == "" || $NF > hi) hi = $NF }
        $1 == "median" && NF == 8 {
            median = $8
            detail = sprintf("%s req/s, p99 %s ms, %s us/req | %s req/s, p99 %s ms, %s us/req", $2, $3, $4, $5, $6, $7)
        }
        $1 == "median" && NF == 4 { median = $4; detail = sprintf("%s MB/s | %s MB/s", $2, $3) }
        END { flush(); if (scenario == "") printf "%-34s %s\n", FILENAME, "failed (" logfile ")" }
    ' "$OUT/$name.log"
done

echo
echo "Naming requests (overhead: latency less the peers' delays; CPU: share of the machine's" \
    "CPU time over the run, % of wall x cores; busiest: the busiest single mock thread and client" \
    "worker, % of one core):"
printf "%-22s %-13s %-15s %-9s %-30s %s\n" case "by DeepSeek" "overhead p50/p99" "KiB/req" \
    "CPU gw/mocks/client/other/idle" "busiest mock/client"
rm -f "$OUT/model-runs.values"
for name in "${naming_cases[@]}"; do
    awk -v name="$name" -v values="$OUT/model-runs.values" '
        function keys(line,   i, n, kv, parts) {
            delete v; n = split(line, kv, /[ ;,]+/)
            for (i = 1; i <= n; i++) if (split(kv[i], parts, "=") == 2) v[parts[1]] = parts[2]
        }
        /^n=/ { keys($0); ok = v["ok"] "/" v["n"]; kib = v["peak_per_request_KiB"] }
        /overhead \(latency/ {
            keys($0); p50 = v["p50"] / 1000; p99 = v["p99"] / 1000; over = sprintf("%.2f/%.2f s", p50, p99)
        }
        /CPU share of the machine/ {
            keys($0)
            cpu = sprintf("%s/%s/%s/%s/%s %%", v["gateway"], v["mock_peers"], v["load_client"], v["other"], v["idle"])
            busiest = sprintf("%s/%s %%", v["mock"], v["client_worker"])
        }
        END {
            if (ok == "") { printf "%-22s failed (see its log)\n", name; exit }
            printf "%-22s %-13s %-15s %-9s %-30s %s\n", name, ok, over, kib, cpu, busiest
            if (name ~ /^model-/) print p50, p99, kib >> values
        }' "$OUT/$name.log"
done
if [ "$RUNS" -gt 1 ] && [ -s "$OUT/model-runs.values" ]; then
    # The model runs' medians, each column on its own.
    median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
    printf "%-22s %-13s %-15s %s\n" "model runs, median" "" \
        "$(printf "%.2f/%.2f s" "$(cut -d' ' -f1 "$OUT/model-runs.values" | median)" \
            "$(cut -d' ' -f2 "$OUT/model-runs.values" | median)")" \
        "$(cut -d' ' -f3 "$OUT/model-runs.values" | median)"
fi
