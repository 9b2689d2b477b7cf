# processes: what the companion's process table costs and how soon it acts, in the
# machine's own network namespace (the kernel reports process changes there only):
#   - the companion and its usage tool over 60 s with no traffic of ours, beside nethogs
#     over the same minute, with the machine's process count;
#   - the same with 1,000 and with 5,000 extra idle processes alive (`sleep` children);
#   - a new program paused by its rule: 100 starts, from the fork to the moment the
#     kernel shows the program stopped.
# The companion runs as nobody with VANTRY_HOME in a fresh folder under $out and no
# dashboard, the usage tool as the installed one is: a copy with its file capabilities.
# Nothing here touches netfilter or routes; nethogs only reads.

processes_seconds=${VANTRY_COMPARE_PROCESSES_SECONDS:-60}
processes_starts=${VANTRY_COMPARE_PROCESSES_STARTS:-100}

processes_user=nobody

phase_processes() {
  build_targets vantry vantry-usage
  command -v nethogs >/dev/null || need_peers
  local dir=$out/processes
  mkdir -p "$dir/bin"
  chmod 755 "$dir" "$dir/bin"
  cp "$build/bin/vantry" "$build/bin/vantry-usage" "$dir/bin/"
  setcap cap_net_admin,cap_net_raw,cap_bpf,cap_perfmon,cap_sys_ptrace,cap_dac_read_search+ep "$dir/bin/vantry-usage"
  : >"$dir/runs.jsonl"
  local extra
  for extra in 0 1000 5000; do
    processes_idle "$dir" "$extra"
  done
  processes_pause "$dir"
  "$py" "$helpers/summarize_processes.py" "$dir" | tee "$out/processes.md"
}

# Starts the companion as nobody in a fresh home; sets companion_pid.
processes_start_companion() {
  local home=$1; shift
  rm -rf "$home"; mkdir -p "$home"; chown "$processes_user" "$home"
  start_bg companion_pid setpriv --reuid="$processes_user" --regid=nogroup --clear-groups \
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
    VANTRY_HOME="$home" "$dir/bin/vantry" run --json --no-dashboard "$@" </dev/null >"$home.out" 2>"$home.err"
  # Up once its usage tool runs and reports process changes.
  local i
  for i in $(seq 300); do
    pgrep -f "$dir/bin/vantry-usage" >/dev/null && [[ -s $home.out ]] && return 0
    sleep 0.1
  done
  die "the companion did not start (see $home.err)"
}

processes_idle() {
  local dir=$1 extra=$2 sleepers=() i
  log "processes: idle with $extra extra processes, ${processes_seconds} s"
  for ((i = 0; i < extra; i++)); do
    sleep 100000 &
    sleepers+=($!)
  done
  started+=("${sleepers[@]}")
  local companion_pid nethogs_pid
  processes_start_companion "$dir/home-$extra"
  start_bg nethogs_pid nethogs -t -C -v 2 -d 1 </dev/null >"$dir/nethogs-$extra.txt" 2>"$dir/nethogs-$extra.err"
  sleep 15
  local count before after
  # A process that ends while find lists /proc makes it fail: the count stands.
  count=$(find /proc -maxdepth 1 -name "[0-9]*" 2>/dev/null | wc -l || true)
  before=$("$py" "$helpers/summarize_idle.py" snapshot companion="$companion_pid" nethogs="$nethogs_pid")
  sleep "$processes_seconds"
  after=$("$py" "$helpers/summarize_idle.py" snapshot companion="$companion_pid" nethogs="$nethogs_pid")
  printf '{"extra": %s, "processes": %s, "seconds": %s, "before": %s, "after": %s}\n' \
    "$extra" "$count" "$processes_seconds" "$before" "$after" >>"$dir/runs.jsonl"
  stop_pid "$nethogs_pid"
  stop_pid "$companion_pid"
  if [[ ${#sleepers[@]} -gt 0 ]]; then
    kill "${sleepers[@]}" 2>/dev/null || true
    wait "${sleepers[@]}" 2>/dev/null || true
  fi
}

processes_pause() {
  local dir=$1 companion_pid
  local program=$dir/bin/vpause$$
  cp /bin/sleep "$program"; chmod 755 "$program"
  local home=$dir/home-pause
  processes_start_companion "$home" --limits-on
  # Set while the companion runs: it takes the edit from the configuration file at once.
  setpriv --reuid="$processes_user" --regid=nogroup --clear-groups env VANTRY_HOME="$home" \
    "$dir/bin/vantry" rule "proc:vpause$$" pause >/dev/null 2>&1
  sleep 5
  log "processes: $processes_starts starts of a paused program"
  "$py" "$helpers/probe.py" pause-latency "$program" "$processes_user" "$processes_starts" >"$dir/pause.json"
  stop_pid "$companion_pid"
}
