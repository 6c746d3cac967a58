#!/usr/bin/env bash
# The one test command, run by CI as is. Three builds, warnings are errors in each:
#   build-asan           gcc, AddressSanitizer + UndefinedBehaviorSanitizer at -O1: every test;
#   build-release-tests  gcc, Release (-O3) as the main job builds it: every test;
#   build-clang-fuzz     clang: the libFuzzer targets, each run for a few seconds on its seeds.
# A failed test fails the run, and is never run again: a flaky test is a fault to find. A test
# that hangs has every thread's stack printed by the watchdog (tools/watchdog.sh) before it is
# killed.
# Usage: tools/test.sh [build-root]   (default: the checkout; the three folders go inside it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here}
jobs=$(nproc)
fuzz_seconds=${KAV_FUZZ_SECONDS:-10}

step() { echo "=== $* ($(date -u +%H:%M:%S))"; }

build() {  # build <dir> <cmake args...>
    local dir=$1
    shift
    cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j "$jobs"
}

run_tests() {
    (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 60)
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# -O1 with line tables only: sanitizer reports keep file:line, and the build stays quick on
# CI's two cores.
step "sanitizer build"
build "$root/build-asan" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" \
    -DKAV_SANITIZE=ON
step "sanitizer tests"
run_tests "$root/build-asan"

# Its own folder: the main job's build-release has the tests off.
step "release build"
build "$root/build-release-tests" -DCMAKE_BUILD_TYPE=Release
step "release tests"
run_tests "$root/build-release-tests"

step "fuzz build (clang)"
cmake -S "$here" -B "$root/build-clang-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" \
    -DKAV_BUILD_FUZZ=ON -DKAV_BUILD_TESTS=OFF >/dev/null
sources=$(cd "$here" && ls platform/*/fuzz/fuzz_*.cpp KavDriver/src/MiniFilter/*/fuzz/fuzz_*.cpp \
    service/src/KavService/*/fuzz/fuzz_*.cpp)
targets=$(for src in $sources; do basename "$src" .cpp; done)
ninja -C "$root/build-clang-fuzz" -j "$jobs" $targets
for src in $sources; do
    target=$(basename "$src" .cpp)
    area=$(dirname "$(dirname "$src")")
    step "fuzz $target (${fuzz_seconds} s)"
    # New inputs go to a scratch corpus; the committed seeds are only read.
    work="$root/build-clang-fuzz/run/$target"
    rm -rf "$work" && mkdir -p "$work/corpus"
    # The hive reader also starts from the real user hive among the shared fixtures.
    hive=$here/../shared/fixtures/hives/NTUSER.DAT.xz
    if [ "$target" = fuzz_regf ] && [ -f "$hive" ]; then xz -dc "$hive" >"$work/corpus/ntuser.dat"; fi
    # An area's suppressions name leaks of a library it reads through, never of ours.
    lsan=; [ -f "$here/$area/fuzz/lsan.supp" ] && lsan="suppressions=$here/$area/fuzz/lsan.supp"
    if ! LSAN_OPTIONS="$lsan" "$root/build-clang-fuzz/$area/$target" -max_total_time="$fuzz_seconds" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/$area/fuzz/seeds" \
        >"$work/log" 2>&1; then
        tail -n 60 "$work/log"
        echo "fuzz target $target failed; the input is in $work/"
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$work/log" || true
done
step "all passed"
