#!/bin/sh
# Installs what is missing, builds everything and runs every test (unit and black-box).
#   scripts/test.sh                               the normal build, every test
#   SANITIZE=address,undefined scripts/test.sh    the same suite under ASan + UBSan (build/asan)
#   SANITIZE=thread TEST_LABEL=end-to-end scripts/test.sh
#                                                 ThreadSanitizer (build/tsan), only the tests
#                                                 carrying a matching CTest label (a regex)
# Under a sanitizer every process of the suite, the gateways the black-box tests start included,
# writes its reports to a temporary folder; any report there fails the run and is printed.
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/bootstrap.sh"

build="$repo/build/test"
flags=""
case "${SANITIZE:-}" in
    "") ;;
    address,undefined) build="$repo/build/asan" ;;
    # GCC 12's ThreadSanitizer does not support std::atomic_thread_fence (-Wtsan says so) and
    # Asio's reference counts rely on one: its reports would be false. Clang's handles fences.
    thread) build="$repo/build/tsan"; flags="-DCMAKE_CXX_COMPILER=clang++-14" ;;
    *) build="$repo/build/sanitize-$(echo "$SANITIZE" | tr ',' '-')" ;;
esac
if [ -n "${SANITIZE:-}" ]; then
    flags="$flags -DGATEWAY_SANITIZE=$SANITIZE"
fi
# shellcheck disable=SC2086
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ -n "${SANITIZE:-}" ]; then
    # Suppressions and reports live outside the checkout: the file-server tests run the gateway
    # as "nobody", which may not be allowed into the checkout's directories, and a sanitizer
    # runtime that cannot read its suppressions or open its report file dies without a word.
    work="$(mktemp -d /tmp/gateway-sanitizers-XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    chmod 755 "$work"
    supp="$work/suppressions"
    reports="$work/reports"
    mkdir "$supp" "$reports"
    cp "$repo"/tests/sanitizers/*.supp "$supp/"
    chmod 755 "$supp"
    chmod 644 "$supp"/*.supp
    chmod 1777 "$reports"
    common="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/report"
    export ASAN_OPTIONS="$common:detect_leaks=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="$common:suppressions=$supp/ubsan.supp"
    export TSAN_OPTIONS="$common:suppressions=$supp/tsan.supp:second_deadlock_stack=1"
    symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
    if [ -n "$symbolizer" ]; then
        export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
    fi
fi

status=0
if [ -n "${TEST_LABEL:-}" ]; then
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L "$TEST_LABEL" || status=$?
else
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=$?
fi

if [ -n "${SANITIZE:-}" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports ($SANITIZE):" >&2
    for f in "$reports"/*; do
        echo "==== $f" >&2
        cat "$f" >&2
    done
    status=1
fi
exit "$status"
