# shellcheck shell=bash
# connections: new connections per second through a filter, and the connect latency it
# adds, side by side with OpenSnitch's daemon and with no filter at all.
#
# One C++ client (compare.d/connload.cpp, compiled here into the output folder, so that
# both filters judge its flows as an application's) opens short TCP connections
# (connect, a one-line request, a 64-byte answer, close) and UDP exchanges (new socket,
# one datagram and its echo, close) as fast as it can, with 1 and with 10,000 in flight.
# Three setups in the client namespace:
#   none        no filter
#   vantry      VantryFilter with an active policy that meters every flow and slows none
#   opensnitch  opensnitchd with its default action "allow", no UI and no rules
# Every measurement gets a filter started for it alone, once the handshakes of the one
# before have ended: a filter still working through an earlier backlog (or a server
# still retrying its answers to the last 10,000 handshakes) would be measured otherwise.
# Each run records the exchanges per second, connect latency p50 and p99, the filter's
# CPU time, and the netfilter queue's packet counter (proof that the filter saw them).

connections_seconds=${VANTRY_COMPARE_CONNECTION_SECONDS:-3}
connections_tcp_port=8090
connections_udp_port=9010

need_opensnitch() {
  command -v opensnitchd >/dev/null && return 0
  log "installing opensnitch (the daemon only)"
  # The package's service is not started: the daemon runs only inside the namespace.
  # Where no policy-rc.d keeps invoke-rc.d from starting it, one is put in place for
  # the install and removed again.
  local own_policy=
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    own_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends opensnitch >&2 || true
  [[ -n $own_policy ]] && rm -f /usr/sbin/policy-rc.d
  command -v opensnitchd >/dev/null || die "opensnitch did not install"
}

# The daemon reads its configuration from /etc/opensnitchd, a path built into it. It
# runs in a mount namespace of its own where that folder is our copy under $out, so
# nothing under /etc is written.
opensnitch_pid=
start_opensnitch() {  # start_opensnitch [EXTRA FLAG...]
  local dir=$out/connections/opensnitch
  mkdir -p "$dir/etc" "$dir/rules"
  cp /etc/opensnitchd/system-fw.json "$dir/etc/system-fw.json"
  # The package's settings, with the log and the (never started) UI socket under $out.
  cat >"$dir/etc/default-config.json" <<EOF
{
    "Server": {"Address": "unix://$dir/ui.sock", "LogFile": "$dir/opensnitchd.log"},
    "DefaultAction": "allow",
    "DefaultDuration": "once",
    "InterceptUnknown": false,
    "ProcMonitorMethod": "ebpf",
    "LogLevel": 2,
    "Firewall": "iptables",
    "Stats": {"MaxEvents": 150, "MaxStats": 25}
}
EOF
  start_bg opensnitch_pid ip netns exec "$cli_ns" unshare --mount --propagation private sh -c \
    'mount --bind "$1" /etc/opensnitchd && shift && exec "$@"' sh "$dir/etc" \
    taskset -c "$cpu_filter" opensnitchd -rules-path "$dir/rules" -ui-socket "unix://$dir/ui.sock" \
    -log-file "$dir/opensnitchd.log" "$@"
  # Ready once its queue rule is in the namespace's mangle table.
  for _ in $(seq 100); do
    in_cli iptables -w -t mangle -S OUTPUT 2>/dev/null | grep -q NFQUEUE && return 0
    sleep 0.1
  done
  die "opensnitchd did not install its queue rule (see $dir/opensnitchd.log)"
}

queue_counters() {  # "queued dropped": packets ever queued to the client namespace's
  # netfilter queues, and those dropped because a queue was full or its reader failed
  in_cli cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null |
    awk '{ q += $8; d += $6 + $7 } END { printf "%d %d\n", q, d }'
}

set_ct_timeouts() {  # closed connections leave the connection tracking table after 1 s
  in_cli sysctl -qw net.netfilter.nf_conntrack_tcp_timeout_time_wait=1 \
    net.netfilter.nf_conntrack_tcp_timeout_close=1 net.netfilter.nf_conntrack_tcp_timeout_last_ack=1 \
    net.netfilter.nf_conntrack_udp_timeout=1 net.netfilter.nf_conntrack_udp_timeout_stream=1 2>/dev/null || true
}

wait_quiet() {  # until no handshake of an earlier measurement is still being retried
  local left
  for _ in $(seq 600); do
    left=$( (in_srv ss -Htan state syn-recv; in_cli ss -Htan state syn-sent) | wc -l)
    [[ $left -eq 0 ]] && return 0
    sleep 0.1
  done
  log "connections: $left handshakes still open after 60 s"
}

forget_pid() {  # a stopped process is no longer stopped again on exit, whose pid may be reused
  local kept=() pid
  for pid in "${started[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  started=("${kept[@]}")
}

setup_pid=
pusher_pid=
start_setup() {  # start_setup SETUP: a fresh filter of that kind, its pid in setup_pid
  setup_pid=
  case $1 in
    vantry)
      # start_filter waits for a control socket in the folder: not the last filter's.
      rm -rf "$out/filter"
      start_filter
      local pushed=
      for _ in $(seq 20); do
        push_policy "$out/connections/policy.json" && { pushed=1; break; }
        sleep 0.25
      done
      [[ -n $pushed ]] || die "the filter refused the policy (see $out/push.log)"
      start_bg pusher_pid keep_pushing "$out/connections/policy.json"
      setup_pid=$filter_pid ;;
    opensnitch)
      start_opensnitch
      setup_pid=$opensnitch_pid ;;
  esac
}
stop_setup() {
  case $1 in
    vantry)
      stop_pid "$pusher_pid"; forget_pid "$pusher_pid"
      stop_filter; forget_pid "$filter_pid" ;;
    opensnitch) stop_pid "$opensnitch_pid"; forget_pid "$opensnitch_pid" ;;
  esac
}

connections_runs() {  # every measurement, each with a filter started for it alone
  for run in $(seq "$repeats"); do
    for setup in none vantry opensnitch; do
      for proto in tcp udp; do
        local port=$connections_tcp_port
        [[ $proto == udp ]] && port=$connections_udp_port
        for flows in 1 10000; do
          wait_quiet
          start_setup "$setup"
          log "connections run $run/$repeats: $proto, $flows in flight, $setup"
          local cpu_before=0 cpu_after=0 queued_before queued_after line
          [[ -n $setup_pid ]] && cpu_before=$(cpu_seconds "$setup_pid")
          queued_before=$(queue_counters)
          line=$(in_cli taskset -c "$cpu_client" "$out/bin/connload" "$proto" "$srv_addr" "$port" "$flows" \
            "$connections_seconds")
          [[ -n $setup_pid ]] && cpu_after=$(cpu_seconds "$setup_pid")
          queued_after=$(queue_counters)
          stop_setup "$setup"
          "$py" -c 'import json, sys
row = json.loads(sys.argv[1])
before, after = [int(x) for x in sys.argv[6].split()], [int(x) for x in sys.argv[7].split()]
row.update(setup=sys.argv[2], run=int(sys.argv[3]), cpu=float(sys.argv[5]) - float(sys.argv[4]),
           queued=after[0] - before[0], queue_dropped=after[1] - before[1])
print(json.dumps(row))' "$line" "$setup" "$run" "$cpu_before" "$cpu_after" "$queued_before" "$queued_after" \
            >>"$out/connections/runs.json"
        done
      done
    done
  done
}

phase_connections() {
  ensure_namespaces
  need_opensnitch
  build_targets VantryFilter vantry
  mkdir -p "$out/connections" "$out/home" "$out/bin"
  c++ -O2 -std=c++20 -o "$out/bin/connload" "$helpers/connload.cpp"
  opensnitchd -version >"$out/connections/opensnitch-version" 2>&1 || true

  # The server keeps up with many connections at once; the client may use every local
  # port; the connection tracking both filters rely on forgets closed connections after
  # a second, so that 10,000s of them a second do not fill the machine's shared table.
  in_srv sysctl -qw net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535
  in_cli sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
  local server_pid
  start_bg server_pid ip netns exec "$srv_ns" taskset -c "$cpu_server" "$out/bin/connload" serve "$srv_addr" \
    "$connections_tcp_port" "$connections_udp_port"
  sleep 0.5
  set_ct_timeouts

  printf '{"active": true, "choices": {}, "idsByPath": {}, "burstBytes": 4611686018427387904, "slowBytesPerSecond": 1000000000}\n' \
    >"$out/connections/policy.json"
  connections_runs
  start_opensnitch
  in_cli iptables -w -t mangle -L OUTPUT -v -n -x >"$out/connections/opensnitch-rules.txt" 2>&1 || true
  stop_pid "$opensnitch_pid"
  # A short run at its debug level, whose log names the program behind each connection
  # and the verdict it got.
  start_opensnitch -log-file "$out/connections/opensnitch/debug.log" -debug
  in_cli taskset -c "$cpu_client" "$out/bin/connload" tcp "$srv_addr" "$connections_tcp_port" 1 0.2 \
    >"$out/connections/opensnitch-debug-run.json"
  in_cli taskset -c "$cpu_client" "$out/bin/connload" udp "$srv_addr" "$connections_udp_port" 1 0.2 \
    >>"$out/connections/opensnitch-debug-run.json"
  sleep 0.5
  stop_pid "$opensnitch_pid"
  stop_pid "$server_pid"
  "$py" "$helpers/summarize_connections.py" "$out" | tee "$out/connections.md"
}
