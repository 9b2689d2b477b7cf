#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice: a normal
# build, and one with AddressSanitizer and UndefinedBehaviorSanitizer. A ThreadSanitizer
# build then runs the suites that work from several threads at once. With clang present
# it also builds the fuzz targets and runs each for a short, bounded time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=$(nproc)
# Several suites run real processes, sockets and timers: more than a few at once on a
# busy machine only makes their waits longer, so tests run at most 8 at a time.
test_jobs=$(( jobs < 8 ? jobs : 8 ))
out=${VANTRY_BUILD_ROOT:-$root/build}
fuzz_seconds=${VANTRY_FUZZ_SECONDS:-30}

run_suite() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900
}

start=$(date +%s)
echo "== normal build"
run_suite "$out/test-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$out/test-asan" -DCMAKE_BUILD_TYPE=Debug -DVANTRY_SANITIZE=ON -DVANTRY_BENCH=OFF

echo "== ThreadSanitizer build, the suites that share objects between threads"
concurrent='^(RuleEngine[A-Za-z]*|EngineLoad|ChannelLoad|UsageStoreSharingTest|UsageStoreTest|PlanHistoryRaceTest'
concurrent+='|PlanTrackerTest|NotificationDeliveryTest|AsioSerialQueueTest|Control(Channel|Listener|Client)Test'
concurrent+='|FilterProviderTest|ExtensionRuntimeTest|PauseLedger[A-Za-z]*|StepRunnerTest|NettopStream|DeltaStream'
concurrent+='|PipelineTest|DashboardServerTest|UsageHistoryTest)\.'
dir="$out/test-tsan"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRY_TSAN=ON -DVANTRY_BENCH=OFF
cmake --build "$dir" -j "$jobs"
# Run without address randomisation: some kernels place mappings where ThreadSanitizer's
# runtime cannot start.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 -R "$concurrent"

if [ -d "$root/fuzz" ] && ls "$root"/fuzz/*.cpp >/dev/null 2>&1 && command -v clang++ >/dev/null; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  dir="$out/test-fuzz"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVANTRY_FUZZ=ON -DVANTRY_TESTS=OFF -DVANTRY_BENCH=OFF
  targets=()
  for src in "$root"/fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  for target in "${targets[@]}"; do
    name=${target#fuzz_}
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    log="$dir/$target.log"
    rc=0
    "$dir/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
    echo "-- $target: $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no stats')"
    if [ "$rc" -ne 0 ]; then
      tail -n 60 "$log"
      echo "$target failed with status $rc"
      exit 1
    fi
  done
fi
echo "== all suites passed in $(( $(date +%s) - start )) s"
