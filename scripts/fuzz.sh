#!/bin/sh
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]   (targets: fuzz_json, ...)
# Each target starts from its seeds in fuzz/corpus/<name>/ (and tokens from fuzz/dict/) and keeps
# what it finds in build-fuzz/corpus/<name>/; an input that fails lands in build-fuzz/artifacts/
# and fails the run.
# Replay one:  build-fuzz/fuzz/fuzz_json build-fuzz/artifacts/crash-...
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/bootstrap.sh"

seconds="${1:-60}"
[ $# -gt 0 ] && shift
build="$repo/build-fuzz"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

targets="$*"
if [ -z "$targets" ]; then
    targets="$(cd "$build/fuzz" && ls fuzz_*)"
fi
symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

mkdir -p "$build/artifacts" "$build/logs"
failed=""
for t in $targets; do
    name="${t#fuzz_}"
    work="$build/corpus/$name"
    mkdir -p "$work"
    log="$build/logs/$t.log"
    case "$name" in
        json | naming_params | model_text | *_reply) dict="$repo/fuzz/dict/json.dict" ;;
        *) dict="$repo/fuzz/dict/$name.dict" ;;
    esac
    dictArg=""
    if [ -f "$dict" ]; then dictArg="-dict=$dict"; fi
    # -timeout: one input taking 10 s is a hang; -rss_limit_mb: growth past 2 GiB is a bug.
    if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" $dictArg \
        "$work" "$repo/fuzz/corpus/$name" >"$log" 2>&1; then
        echo "$t: ok, $(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${seconds} s"
    else
        echo "$t: FAILED (log: $log)"
        tail -n 40 "$log"
        failed="$failed $t"
    fi
done
if [ -n "$failed" ]; then
    echo "failing fuzz targets:$failed" >&2
    exit 1
fi
