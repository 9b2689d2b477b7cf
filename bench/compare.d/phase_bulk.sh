# bulk: one long TCP download through the filter on an unshaped path, against none.
#
# The standard pair shapes the server's end to 100 Mbit/s, so this phase joins the two
# namespaces with a second veth pair of its own, unshaped, with a server of its own at
# 198.18.1.1 (client 198.18.1.2). The pair goes with the namespaces on exit, also on
# failure; the phase removes it itself when it is done. Each run downloads
# VANTRY_COMPARE_BULK_BYTES (default 12 GB) once without the filter and once through
# it, in that order, so the two figures of a run are measured side by side.
#
# The filter's policy slows every application to 10 MB/s once it has used a burst
# allowance of twice the download: every piece goes through the queue, the flow table
# and the application's bucket, and none is held. A push right after each filtered
# download reads back which applications were slowed (none, when the download stayed
# inside its burst). Over each download the phase also keeps the busy share of the
# server's, the client's and the filter's processors, the filter's own CPU time, and
# the packets each of the filter's two queues saw, which tells whether the queue took
# the sender's large segments whole.

bulk_cpu_busy() {  # bulk_cpu_busy CPU...: "busy total" jiffies of each, one line each
  local cpu
  for cpu in "$@"; do
    awk -v name="cpu$cpu" '$1 == name { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
  done | paste -sd' '
}

bulk_queue_ids() {  # the last packet id of queues 7340 and 7341 in the client namespace
  in_cli cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null |
    awk '$1 == 7340 { a = $8 } $1 == 7341 { b = $8 } END { print a + 0, b + 0 }'
}

bulk_download() {  # bulk_download RUN FILTER SERVER SIZE: one download, one JSON line
  local run=$1 filter=$2 server=$3 size=$4
  local cpu_before cpu_after own_before=0 own_after=0 ids_before="0 0" ids_after="0 0" line
  cpu_before=$(bulk_cpu_busy "$cpu_server" "$cpu_client" "$cpu_filter")
  if [[ $filter == true ]]; then
    own_before=$(cpu_seconds "$filter_pid")
    ids_before=$(bulk_queue_ids)
  fi
  line=$(in_cli "${bulk_client[@]}" bulk "$server" "$size")
  cpu_after=$(bulk_cpu_busy "$cpu_server" "$cpu_client" "$cpu_filter")
  if [[ $filter == true ]]; then
    own_after=$(cpu_seconds "$filter_pid")
    ids_after=$(bulk_queue_ids)
  fi
  "$py" -c 'import json, sys
d = json.loads(sys.argv[1])
d["run"] = int(sys.argv[2]); d["filter"] = sys.argv[3] == "true"
before = [float(x) for x in sys.argv[4].split()]; after = [float(x) for x in sys.argv[5].split()]
busy = [(after[i] - before[i]) / max(after[i + 1] - before[i + 1], 1) for i in range(0, len(before), 2)]
d["busy"] = dict(zip(("server", "client", "filter"), busy))
if d["filter"]:
    d["filter_cpu"] = float(sys.argv[7]) - float(sys.argv[6])
    ids_before = [int(x) for x in sys.argv[8].split()]; ids_after = [int(x) for x in sys.argv[9].split()]
    d["queued_out"] = ids_after[0] - ids_before[0]; d["queued_in"] = ids_after[1] - ids_before[1]
print(json.dumps(d))' "$line" "$run" "$filter" "$cpu_before" "$cpu_after" "$own_before" "$own_after" \
    "$ids_before" "$ids_after"
}

phase_bulk() {
  ensure_namespaces
  local size=${VANTRY_COMPARE_BULK_BYTES:-12000000000}
  local srv=198.18.1.1 cli=198.18.1.2
  local bulk_srv_if=vbs$$ bulk_cli_if=vbc$$
  mkdir -p "$out/bulk" "$out/home" "$out/bin"
  # The client runs from a copy of the interpreter outside /usr, so that the filter
  # judges it as an application however it treats programs in system folders.
  cp "$(readlink -f "$py")" "$out/bin/python3"
  bulk_client=(env PYTHONHOME=/usr taskset -c "$cpu_client" "$out/bin/python3" "$traffic")

  ip link add "$bulk_srv_if" type veth peer name "$bulk_cli_if"
  ip link set "$bulk_srv_if" netns "$srv_ns"
  ip link set "$bulk_cli_if" netns "$cli_ns"
  ip -n "$srv_ns" addr add "$srv/24" dev "$bulk_srv_if"
  ip -n "$cli_ns" addr add "$cli/24" dev "$bulk_cli_if"
  ip -n "$srv_ns" link set "$bulk_srv_if" up
  ip -n "$cli_ns" link set "$bulk_cli_if" up
  local bulk_server_pid
  start_bg bulk_server_pid ip netns exec "$srv_ns" taskset -c "$cpu_server" "$py" "$traffic" serve "$srv"
  local up=false
  for _ in $(seq 50); do
    if in_cli "$py" -c "import socket; socket.create_connection(('$srv', 8080), 0.2).close()" 2>/dev/null; then
      up=true
      break
    fi
    sleep 0.1
  done
  [[ $up == true ]] || die "the bulk server did not come up"
  {
    uname -r
    command -v ethtool >/dev/null && in_cli ethtool -k "$bulk_cli_if" | grep -E 'segmentation-offload|receive-offload|scatter-gather:'
    ip -n "$cli_ns" -d link show "$bulk_cli_if" | grep -o 'gso_max_size [0-9]*\|gro_max_size [0-9]*'
  } >"$out/bulk/path.txt" 2>&1 || true
  echo "$size" >"$out/bulk/size"

  printf '{"active": true, "choices": {}, "idsByPath": {}, "burstBytes": %d, "slowBytesPerSecond": 10000000}\n' \
    "$((size * 2))" >"$out/bulk/policy.json"
  for run in $(seq "$repeats"); do
    log "bulk run $run/$repeats: $((size / 1000000)) MB without the filter"
    bulk_download "$run" false "$srv" "$size" >>"$out/bulk/runs.json"

    log "bulk run $run/$repeats: $((size / 1000000)) MB through the filter"
    start_filter
    push_policy "$out/bulk/policy.json" || die "the filter refused the policy (see $out/push.log)"
    local pusher_pid
    start_bg pusher_pid keep_pushing "$out/bulk/policy.json"
    bulk_download "$run" true "$srv" "$size" >>"$out/bulk/runs.json"
    stop_pid "$pusher_pid"
    # The answer to a push names the applications slowed within the last 15 s.
    VANTRY_HOME=$out/home VANTRY_FILTER_SOCKET_FOLDER=$filter_folder \
      "$build/bin/vantry" filter push --policy "$out/bulk/policy.json" >"$out/bulk/status-$run.txt" 2>&1 || true
    stop_filter
  done

  stop_pid "$bulk_server_pid"
  ip -n "$srv_ns" link del "$bulk_srv_if" 2>/dev/null || true
  "$py" "$helpers/summarize_bulk.py" "$out" | tee "$out/bulk.md"
}
