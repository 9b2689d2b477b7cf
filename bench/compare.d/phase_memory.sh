# memory: peak and steady resident memory of the companion, the usage tool and the filter,
# each at two or three loads so that the growth per unit of load shows:
#   `vantry run`    100 and 1,000 applications, each with 90 days of hourly history in its
#                   database and live traffic from every one of them (a recorded usage log
#                   played back, one block a second)
#   `vantry-usage`  0, 500 and 2,000 open TCP connections to the server namespace, one
#                   byte on each every second
#   `VantryFilter`  0, 1,000 and 10,000 watched UDP flows
# Every process is started afresh for each run; its peak is VmHWM, its steady size the
# median VmRSS over the last 5 s of the watch. VANTRY_MEMORY_PARTS picks some of
# "companion usage_tool filter" (default all three).

memory_record() {  # memory_record PROGRAM LOAD RUN WATCH-JSON: one line of runs.jsonl
  "$py" -c 'import json, sys
row = json.loads(sys.argv[4]); row.update(program=sys.argv[1], load=int(sys.argv[2]), run=int(sys.argv[3]))
print(json.dumps(row))' "$@" >>"$out/memory/runs.jsonl"
}

# The companion sees no desktop session and no filter, and keeps every file under its
# own VANTRY_HOME, in the client namespace.
memory_companion() {
  local dir=$out/memory/companion
  mkdir -p "$dir"
  for apps in 100 1000; do
    if [[ ! -f $dir/history-$apps.sqlite ]]; then
      log "memory: writing 90 days of hourly history for $apps applications"
      taskset -c "$cpu_client" "$build/bench/fill_history" "$dir/history-$apps.sqlite" "$apps" 90
    fi
    "$py" "$helpers/probe.py" usage-log "$dir/usage-$apps.csv" "$apps" 60
    for run in $(seq "$repeats"); do
      log "memory run $run/$repeats: vantry run, $apps applications"
      local home=$dir/home-$apps-$run pid
      rm -rf "$home"
      mkdir -p "$home"
      cp "$dir/history-$apps.sqlite" "$home/usage.sqlite"
      start_bg pid ip netns exec "$cli_ns" env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u DISPLAY \
        -u WAYLAND_DISPLAY VANTRY_HOME="$home" VANTRY_FILTER_SOCKET_FOLDER="$dir/no-filter" \
        taskset -c "$cpu_client" "$build/bin/vantry" run --json --interval 1 --source "$dir/usage-$apps.csv" \
        >"$home/snapshots.jsonl" 2>"$home/err.txt"
      memory_record vantry "$apps" "$run" "$("$py" "$helpers/probe.py" watch "$pid" 40)"
      stop_pid "$pid"
    done
  done
}

memory_usage_tool() {
  local dir=$out/memory/usage port=9100
  mkdir -p "$dir"
  local holder_server
  start_bg holder_server ip netns exec "$srv_ns" taskset -c "$cpu_server" "$py" "$traffic" hold-serve "$srv_addr" "$port"
  sleep 1
  for sockets in 0 500 2000; do
    for run in $(seq "$repeats"); do
      log "memory run $run/$repeats: vantry-usage, $sockets open connections"
      local usage_pid holder_pid=
      start_bg usage_pid ip netns exec "$cli_ns" taskset -c "$cpu_filter" "$build/bin/vantry-usage" \
        -P -L 0 -s 1 -d -x -J bytes_in,bytes_out >"$dir/usage-$sockets-$run.csv" 2>"$dir/usage-$sockets-$run.err"
      sleep 1
      if [[ $sockets -gt 0 ]]; then
        local opened=$dir/holder-$sockets-$run.jsonl
        start_bg holder_pid ip netns exec "$cli_ns" taskset -c "$cpu_client" "$py" "$traffic" hold "$srv_addr" "$port" \
          "$sockets" 60 >"$opened"
        for _ in $(seq 100); do grep -q '"open"' "$opened" 2>/dev/null && break; sleep 0.1; done
        grep -q '"open"' "$opened" || die "the connections to the server namespace did not open"
      fi
      memory_record vantry-usage "$sockets" "$run" "$("$py" "$helpers/probe.py" watch "$usage_pid" 20)"
      if [[ -n $holder_pid ]]; then stop_pid "$holder_pid"; fi
      stop_pid "$usage_pid"
    done
  done
  stop_pid "$holder_server"
}

memory_filter() {
  local dir=$out/memory/filter
  mkdir -p "$dir" "$out/home" "$out/bin"
  # As in the hot path phase: clients outside /usr, every flow watched and metered.
  cp "$(readlink -f "$py")" "$out/bin/python3"
  printf '{"active": true, "choices": {}, "idsByPath": {}, "burstBytes": 4611686018427387904, "slowBytesPerSecond": 1000000000}\n' \
    >"$dir/policy.json"
  for flows in 0 1000 10000; do
    for run in $(seq "$repeats"); do
      log "memory run $run/$repeats: VantryFilter, $flows flows"
      local pusher_pid
      start_filter
      push_policy "$dir/policy.json" || die "the filter refused the policy (see $out/push.log)"
      start_bg pusher_pid keep_pushing "$dir/policy.json"
      if [[ $flows -gt 0 ]]; then
        in_cli env PYTHONHOME=/usr taskset -c "$cpu_client" "$out/bin/python3" "$traffic" flows "$srv_addr" "$flows" 5 \
          "/sys/class/net/$cli_if/statistics/tx_packets" >>"$dir/flows.jsonl"
      fi
      # Right after the load, while its flows are still in the table.
      memory_record VantryFilter "$flows" "$run" "$("$py" "$helpers/probe.py" watch "$filter_pid" 6)"
      stop_pid "$pusher_pid"
      stop_filter
    done
  done
}

phase_memory() {
  ensure_namespaces
  build_targets vantry vantry-usage VantryFilter fill_history
  mkdir -p "$out/memory"
  : >"$out/memory/runs.jsonl"
  local part
  for part in ${VANTRY_MEMORY_PARTS:-companion usage_tool filter}; do "memory_$part"; done
  "$py" "$helpers/summarize_memory.py" memory "$out" | tee "$out/memory.md"
}
