#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice: a normal
# build, and one with AddressSanitizer and UndefinedBehaviorSanitizer. A ThreadSanitizer
# build then runs the suites that work from several threads at once. With clang present
# it also builds the fuzz targets and runs each for a bounded time, several at once; that
# clang build also compiles the three programs with the thread-safety analysis as errors.
#
# The sanitizer and fuzz builds compile in the background, at a lower priority, while
# the suites before them run. The machine's own netfilter state is recorded before the
# suites and compared after each: a VANTRY chain, table or queue rule left behind fails
# the run. At the end (also on failure) a table shows how long each phase took.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

jobs=$(nproc)
# Tests decide by what they observe, and many of them spend their time waiting for
# processes, sockets and timers, so twice as many tests as processors keep the
# processors busy; more than 8 at once only lengthens every wait on a busy machine.
test_jobs=$(( jobs * 2 < 8 ? jobs * 2 : 8 ))
out=${VANTRY_BUILD_ROOT:-$root/build}
fuzz_seconds=${VANTRY_FUZZ_SECONDS:-30}
mkdir -p "$out"

# --- phases and the summary table -------------------------------------------------

phase_names=()
phase_seconds=()
phase_results=()
current_phase=""
current_start=0
run_start=$(date +%s)

begin_phase() {
  current_phase=$1
  current_start=$(date +%s)
  echo "== $1"
}
end_phase() {
  phase_names+=("$current_phase")
  phase_seconds+=($(( $(date +%s) - current_start )))
  phase_results+=("${1:-passed}")
  current_phase=""
}
# A phase that ran in the background: its name, seconds and result.
record_phase() {
  phase_names+=("$1")
  phase_seconds+=("$2")
  phase_results+=("$3")
}

summary() {
  local status=$?
  trap - EXIT
  if [ -n "$current_phase" ]; then end_phase "FAILED"; fi
  stop_background
  echo
  printf '%-72s %8s  %s\n' "phase" "seconds" "result"
  local i
  for i in "${!phase_names[@]}"; do
    printf '%-72s %8s  %s\n' "${phase_names[$i]}" "${phase_seconds[$i]}" "${phase_results[$i]}"
  done
  printf '%-72s %8s\n' "whole run ($jobs processors)" "$(( $(date +%s) - run_start ))"
  if [ "$status" -eq 0 ]; then
    echo "== all suites passed in $(( $(date +%s) - run_start )) s"
  else
    for i in "${!phase_results[@]}"; do
      [ "${phase_results[$i]}" = "passed" ] || echo "== failed phase: ${phase_names[$i]}"
    done
  fi
  exit "$status"
}
trap summary EXIT

# --- background builds -------------------------------------------------------------

background_pid=""
stop_background() {
  if [ -n "$background_pid" ] && kill -0 "$background_pid" 2>/dev/null; then
    kill -- "-$background_pid" 2>/dev/null || kill "$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
  fi
}

# configure_and_build DIR [cmake options...] [-- targets...]: configures and builds DIR.
configure_and_build() {
  local dir=$1
  shift
  local options=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" || return 1
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

# Builds in order in the background; each build leaves DIR.status ("passed <seconds>" or
# "FAILED <seconds>") and its output in DIR.log. A failed build stops the ones after it.
background_builds() {
  local job dir start rc
  for job in "$@"; do
    dir=${job%%|*}
    start=$(date +%s)
    rc=0
    # The options are words separated by spaces.
    # shellcheck disable=SC2086
    configure_and_build "$dir" ${job#*|} >"$dir.log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
      echo "passed $(( $(date +%s) - start ))" >"$dir.status"
    else
      echo "FAILED $(( $(date +%s) - start ))" >"$dir.status"
      return 1
    fi
  done
}

# Waits for a background build's status; fails the run with its log when it failed.
# While nothing else of the run goes on the builds run at normal priority.
await_build() {
  local dir=$1 name=$2
  [ -f "$dir.status" ] || renice -n 0 -g "$background_pid" >/dev/null 2>&1 || true
  while [ ! -f "$dir.status" ]; do
    if ! kill -0 "$background_pid" 2>/dev/null && [ ! -f "$dir.status" ]; then
      record_phase "$name (background)" 0 "FAILED"
      tail -n 80 "$dir.log" 2>/dev/null || true
      echo "the background build of $dir stopped before it finished"
      exit 1
    fi
    sleep 1
  done
  renice -n 10 -g "$background_pid" >/dev/null 2>&1 || true
  local result seconds
  read -r result seconds <"$dir.status"
  record_phase "$name (background)" "$seconds" "$result"
  if [ "$result" != "passed" ]; then
    tail -n 80 "$dir.log"
    echo "the build of $dir failed"
    exit 1
  fi
}

# --- the machine's own netfilter state ---------------------------------------------

# The rule sets of the machine's own namespace, without what changes by itself
# (comment lines with dates, packet and byte counters).
netfilter_state() {
  {
    if command -v iptables-save >/dev/null; then iptables-save 2>&1 || true; fi
    if command -v ip6tables-save >/dev/null; then ip6tables-save 2>&1 || true; fi
    if command -v nft >/dev/null; then nft list ruleset 2>&1 || true; fi
  } | sed -E -e '/^[[:space:]]*#/d' -e 's/\[[0-9]+:[0-9]+\]/[-]/g' \
             -e 's/counter packets [0-9]+ bytes [0-9]+/counter/g'
}

# Fails the run when the rule sets gained anything of ours since the start: a chain,
# table or rule naming vantry, or a queue rule. The rule sets belong to the whole
# machine, so on a machine shared with other runs VANTRY_NETFILTER_CHECK=warn reports
# the difference without failing.
netfilter_check=${VANTRY_NETFILTER_CHECK:-fail}
check_netfilter() {
  local after="$out/netfilter-after.txt" added
  netfilter_state >"$after"
  added=$(diff "$out/netfilter-before.txt" "$after" | grep -E '^>' | grep -Ei 'vantry|nfqueue|[[:space:]]queue[[:space:]]' || true)
  if [ -n "$added" ]; then
    echo "the machine's own netfilter state gained rules of ours during '$1':"
    diff -u "$out/netfilter-before.txt" "$after" || true
    if [ "$netfilter_check" = "warn" ]; then
      echo "(VANTRY_NETFILTER_CHECK=warn: not failing the run)"
      record_phase "netfilter check after $1" 0 "WARNED"
      return 0
    fi
    record_phase "netfilter check after $1" 0 "FAILED"
    return 1
  fi
}

# --- the run -----------------------------------------------------------------------

begin_phase "setup"
bash "$root/scripts/setup.sh"
# Access tests run an attacker as a second ordinary user beside the companion's.
if [ "$(id -u)" -eq 0 ] && ! id vantry-other >/dev/null 2>&1; then
  useradd --no-create-home --shell /usr/sbin/nologin vantry-other
fi
netfilter_state >"$out/netfilter-before.txt"
# The portable core reaches processes only through the seams it owns; the platform layer
# starts, signals and waits for them. A process call or a Linux-only header in the core
# fails the run here, before anything is built.
core_violations=$(grep -rnE '(^|[^A-Za-z0-9_.>])(::)?(fork|vfork|exec[lv]p?e?|execvpe|fexecve|posix_spawnp?[a-z_]*|kill|waitpid|waitid|wait3|wait4)[[:space:]]*\(|#[[:space:]]*include[[:space:]]*<linux/' \
  --include='*.cpp' --include='*.hpp' --include='*.h' "$root/VantryCore" || true)
if [ -n "$core_violations" ]; then
  echo "test.sh: VantryCore/ must not start, signal or wait for processes, nor include <linux/...> headers;"
  echo "test.sh: reach processes through support/ProcessLauncher.hpp or enforcement/ProcessControl.hpp instead:"
  echo "$core_violations"
  exit 1
fi
end_phase

run_suite() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 "$@"
}

# Line tables only (-g1): stack traces and sanitizer reports keep their files and
# lines, and the compiler spends about a third less time than with full debug info.
flags="$out/ci-flags.cmake"
cat >"$flags" <<'CMAKE'
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_DEBUG "-g1" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_DEBUG "-g1" CACHE STRING "" FORCE)
CMAKE

release="$out/test-release"
asan="$out/test-asan"
tsan="$out/test-tsan"
fuzz="$out/test-fuzz"
rm -f "$asan.status" "$tsan.status" "$fuzz.status"

fuzz_targets=()
if [ -d "$root/fuzz" ] && ls "$root"/fuzz/*.cpp >/dev/null 2>&1 && command -v clang++ >/dev/null; then
  for src in "$root"/fuzz/*.cpp; do fuzz_targets+=("fuzz_$(basename "$src" .cpp)"); done
fi

begin_phase "normal build"
configure_and_build "$release" -C "$flags" -DCMAKE_BUILD_TYPE=RelWithDebInfo
end_phase

# The link graph has no cycle and no library's folder includes a header of a library it
# does not link.
begin_phase "layer check"
python3 "$root/scripts/check-layers.py" "$release"
end_phase

builds=("$asan|-C $flags -DCMAKE_BUILD_TYPE=Debug -DVANTRY_SANITIZE=ON -DVANTRY_BENCH=OFF"
        "$tsan|-C $flags -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRY_TSAN=ON -DVANTRY_BENCH=OFF")
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  # The programs link every library, so building them here has clang check every mutex
  # annotation (a guarded field touched without its mutex fails the build).
  builds+=("$fuzz|-C $flags -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTRY_FUZZ=ON -DVANTRY_THREAD_SAFETY=ON -DVANTRY_TESTS=OFF -DVANTRY_BENCH=OFF -- ${fuzz_targets[*]} vantry vantry-usage VantryFilter")
fi
# Its own process group, so a failed run can stop every compiler it started.
set -m
nice -n 10 bash -c "$(declare -f configure_and_build background_builds); root='$root' jobs=$jobs background_builds \"\$@\"" \
  background "${builds[@]}" &
background_pid=$!
set +m

begin_phase "normal suite"
run_suite "$release"
check_netfilter "normal suite"
end_phase

# The Debian package of the normal build (nothing is compiled again), checked by lintian
# and unpacked into a scratch root, where its files, modes, capabilities and programs
# are checked.
begin_phase "Debian package of the normal build, lintian, scratch-root install"
bash "$root/tests/package/package-test.sh" "$release" "$out/package"
end_phase

await_build "$asan" "AddressSanitizer and UndefinedBehaviorSanitizer build"
begin_phase "AddressSanitizer and UndefinedBehaviorSanitizer suite"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite "$asan"
check_netfilter "AddressSanitizer and UndefinedBehaviorSanitizer suite"
end_phase

concurrent='^(RuleEngine[A-Za-z]*|EngineLoad|ChannelLoad|FilterLinkTest|FilterRestartTest|UsageStoreSharingTest|UsageStoreTest|PlanHistoryRaceTest'
concurrent+='|PlanTrackerTest|NotificationDeliveryTest|AsioSerialQueueTest|Control(Channel|Listener|Client)Test'
concurrent+='|MetricsEndpointTest|ProcessTableTest'
concurrent+='|FilterProviderTest|ExtensionRuntimeTest|PauseLedger[A-Za-z]*|StepRunnerTest|NettopStream|DeltaStream'
concurrent+='|PipelineTest|DashboardServerTest|DashboardLimitsTest|UsageHistoryTest|LinuxFlowDescriberFlows|ProcessOriginsEvents'
concurrent+='|BusConnectionTest|NetworkManagerTest|NetworkWatcherTest|DesktopNotificationCenterTest)\.'
await_build "$tsan" "ThreadSanitizer build"
begin_phase "ThreadSanitizer suite, the suites that share objects between threads"
# Run without address randomisation: some kernels place mappings where ThreadSanitizer's
# runtime cannot start.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir "$tsan" --output-on-failure -j "$test_jobs" --timeout 900 -R "$concurrent"
check_netfilter "ThreadSanitizer suite"
end_phase

if [ ${#fuzz_targets[@]} -gt 0 ]; then
  await_build "$fuzz" "fuzz and thread-safety build"
  wait "$background_pid" || true
  background_pid=""
  begin_phase "fuzz targets, ${fuzz_seconds}s each, $jobs at once"
  # Each target runs single-threaded for its full time; running one per processor
  # shortens the phase without shortening any target's run.
  running=0
  for target in "${fuzz_targets[@]}"; do
    name=${target#fuzz_}
    corpus="$fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    (
      rc=0
      "$fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" "${seeds[@]}" >"$fuzz/$target.log" 2>&1 || rc=$?
      echo "$rc" >"$fuzz/$target.rc"
    ) &
    running=$(( running + 1 ))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$(( running - 1 ))
    fi
  done
  wait || true
  failed=0
  for target in "${fuzz_targets[@]}"; do
    rc=$(cat "$fuzz/$target.rc" 2>/dev/null || echo 255)
    echo "-- $target: $(grep -E '^stat::number_of_executed_units' "$fuzz/$target.log" || echo 'no stats')"
    if [ "$rc" -ne 0 ]; then
      tail -n 60 "$fuzz/$target.log"
      echo "$target failed with status $rc"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ]
  end_phase
fi
if [ -n "$background_pid" ]; then
  wait "$background_pid" || true
  background_pid=""
fi
