# startup: seconds from starting `vantry run` to the first snapshot whose rows carry the
# week's totals, the first frame of its live view (with --json, the first JSON line with
# figures in it; the dashboard publishes the same snapshot at the same moment). Started
# on a database holding 90 days of hourly history for 500 applications, and on none (to
# its first snapshot, which has no figures to carry), in
# the client namespace with the usage tool beside it, no desktop session and no filter.
# The database is read from the page cache, as on a second start.

phase_startup() {
  ensure_namespaces
  build_targets vantry vantry-usage fill_history
  local dir=$out/startup runs=$repeats
  mkdir -p "$dir"
  : >"$dir/runs.jsonl"
  if [[ ! -f $dir/history-500.sqlite ]]; then
    log "startup: writing 90 days of hourly history for 500 applications"
    taskset -c "$cpu_client" "$build/bench/fill_history" "$dir/history-500.sqlite" 500 90
  fi
  for history in "90 days x 500 applications" "none (first start)"; do
    for run in $(seq "$runs"); do
      log "startup run $run/$runs: history $history"
      local home=$dir/home-$run
      rm -rf "$home"
      mkdir -p "$home"
      [[ $history == none* ]] || cp "$dir/history-500.sqlite" "$home/usage.sqlite"
      local line which=totals
      [[ $history == none* ]] && which=any
      line=$(in_cli env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u DISPLAY -u WAYLAND_DISPLAY \
        VANTRY_HOME="$home" VANTRY_FILTER_SOCKET_FOLDER="$dir/no-filter" taskset -c "$cpu_client" \
        "$py" "$helpers/probe.py" first-snapshot 20 "$which" "$build/bin/vantry" run --json 2>>"$dir/err.txt")
      "$py" -c 'import json, sys; row = json.loads(sys.argv[1]); row.update(history=sys.argv[2], run=int(sys.argv[3])); print(json.dumps(row))' \
        "$line" "$history" "$run" >>"$dir/runs.jsonl"
    done
  done
  "$py" "$helpers/summarize_memory.py" startup "$out" | tee "$out/startup.md"
}
