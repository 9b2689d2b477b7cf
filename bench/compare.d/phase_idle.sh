# idle: what the companion (`vantry run`, with the usage tool it starts) and the filter
# cost together over a minute with no traffic, limits off and limits on, side by side
# with nethogs over the same minute.
#
# Everything runs in the client namespace with VANTRY_HOME in a fresh folder under $out,
# started as the user unit starts it (`vantry run --json`, standard output to the null
# device) and without a desktop session. The usage tool is found beside `vantry`, the
# filter through VANTRY_FILTER_SOCKET_FOLDER. Each run starts all three afresh, lets
# them settle, then takes the CPU time and context switches of every process of theirs
# (children included) 60 s apart.

idle_settle=${VANTRY_COMPARE_IDLE_SETTLE:-15}
idle_seconds=${VANTRY_COMPARE_IDLE_SECONDS:-60}

phase_idle() {
  ensure_namespaces
  command -v nethogs >/dev/null || need_peers
  build_targets vantry vantry-usage VantryFilter
  local vantry=$build/bin/vantry
  mkdir -p "$out/idle"
  : >"$out/idle/runs.jsonl"
  for run in $(seq "$repeats"); do
    for limits in off on; do
      local dir=$out/idle/$limits-$run
      mkdir -p "$dir/home"
      log "idle run $run/$repeats: limits $limits, ${idle_seconds} s without traffic"
      start_filter
      local flags=(--json)
      [[ $limits == on ]] && flags+=(--limits-on)
      local companion_pid nethogs_pid
      start_bg companion_pid ip netns exec "$cli_ns" \
        env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
        VANTRY_HOME="$dir/home" VANTRY_FILTER_SOCKET_FOLDER="$filter_folder" \
        taskset -c "$cpu_client" "$vantry" run "${flags[@]}" </dev/null >/dev/null 2>"$dir/companion.err"
      start_bg nethogs_pid ip netns exec "$cli_ns" taskset -c "$cpu_server" \
        nethogs -t -C -v 2 -d 1 "$cli_if" </dev/null >"$dir/nethogs.txt" 2>"$dir/nethogs.err"
      sleep "$idle_settle"
      idle_check "$dir" "$limits" "$companion_pid"
      local before after
      before=$("$py" "$helpers/summarize_idle.py" snapshot companion="$companion_pid" \
        filter="$filter_pid" nethogs="$nethogs_pid")
      sleep "$idle_seconds"
      after=$("$py" "$helpers/summarize_idle.py" snapshot companion="$companion_pid" \
        filter="$filter_pid" nethogs="$nethogs_pid")
      printf '{"limits": "%s", "seconds": %s, "before": %s, "after": %s}\n' \
        "$limits" "$idle_seconds" "$before" "$after" >>"$out/idle/runs.jsonl"
      stop_pid "$nethogs_pid"
      stop_pid "$companion_pid"
      stop_filter
    done
  done
  "$py" "$helpers/summarize_idle.py" table "$out" | tee "$out/idle.md"
}

# The run measures what it says: the usage tool runs under the companion, the filter
# answers its pushes, and limits are as asked (on: the pushed policy is active).
idle_check() {
  local dir=$1 limits=$2 companion=$3 guard
  local found=
  # The tool runs under the companion, directly or under a guard.
  pgrep -x -P "$companion" vantry-usage >/dev/null && found=1
  for guard in $(pgrep -P "$companion"); do pgrep -x -P "$guard" vantry-usage >/dev/null && found=1; done
  [[ -n $found ]] || die "the usage tool did not start (see $dir/companion.err)"
  [[ -f $dir/home/filter-status.json ]] || die "the filter did not answer the companion (see $dir/companion.err)"
  VANTRY_HOME=$dir/home "$build/bin/vantry" limits >"$dir/limits.txt" 2>&1 || true
  grep -q "^Limits are $limits" "$dir/limits.txt" || die "limits are not $limits (see $dir/limits.txt)"
}
