#!/usr/bin/env bash
# Installs what is missing, builds Vantry in release mode and runs the companion's main
# job. Arguments are passed to `vantry` (default: `run`).
#
# As root, `run` starts the filter too, so slowing and blocking work from the first
# start, and runs the companion as the user who invoked sudo when there is one (it pauses,
# quits and relaunches that user's programs). The usage tool then carries the
# capabilities it needs to count every process, runnable only by root and the `vantry`
# group, which the companion is given for this run alone. Quitting (q, SIGINT, SIGTERM)
# stops the companion first, so paused programs continue, then the filter, which removes
# its rules.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
# VANTRY_BUILD_DIR runs the programs of a tree already built instead of building one.
if [ -n "${VANTRY_BUILD_DIR:-}" ]; then
  dir=$VANTRY_BUILD_DIR
else
  dir=${VANTRY_BUILD_ROOT:-$root/build}/release
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRY_TESTS=OFF -DVANTRY_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target vantry vantry-usage VantryFilter
fi
[ $# -gt 0 ] || set -- run
vantry=$dir/tools/vantry
if [ "$(id -u)" -ne 0 ] || [ "$1" != run ]; then
  exec "$vantry" "$@"
fi

user=${SUDO_USER:-root}
id "$user" >/dev/null 2>&1 || user=root
folder=${VANTRY_FILTER_SOCKET_FOLDER:-/run/vantry}
export VANTRY_FILTER_SOCKET_FOLDER=$folder
filter_log=${VANTRY_FILTER_LOG:-$dir/VantryFilter.log}
filter_pid=
companion_pid=

stop() {
  # The companion first: it continues what it paused while the filter still runs.
  if [ -n "$companion_pid" ] && kill -0 "$companion_pid" 2>/dev/null; then
    kill -TERM "$companion_pid" 2>/dev/null || true
  fi
}
finish() {
  if [ -n "$companion_pid" ]; then
    while kill -0 "$companion_pid" 2>/dev/null; do wait "$companion_pid" || true; done
  fi
  if [ -n "$filter_pid" ] && kill -0 "$filter_pid" 2>/dev/null; then
    kill -TERM "$filter_pid" 2>/dev/null || true
    wait "$filter_pid" 2>/dev/null || true
  fi
}
trap stop INT TERM HUP
trap finish EXIT

# The filter, in a session of its own so that the terminal's ^C reaches only the
# companion and the filter is stopped after it.
group=$(id -gn "$user")
setsid "$dir/VantryFilter/VantryFilter" --socket-folder "$folder" --companion-user "$user" \
  --companion-group "$group" --trusted-client "$vantry" >>"$filter_log" 2>&1 </dev/null &
filter_pid=$!
for _ in $(seq 100); do
  if ! kill -0 "$filter_pid" 2>/dev/null; then
    wait "$filter_pid" 2>/dev/null || true
    filter_pid=
    echo "run: the filter did not start: $(tail -n 1 "$filter_log")" >&2
    break
  fi
  if grep -q "netfilter flow host on queues\|no flow host on this machine" "$filter_log" 2>/dev/null &&
     [ -S "$folder"/XK4TQ7LMZ2.com.harrowfen.vantry.filter.* ]; then
    break
  fi
  sleep 0.1
done

if [ "$user" = root ]; then
  "$vantry" "$@" <&0 &
  companion_pid=$!
else
  # The usage tool counts every process with its capabilities instead of root's uid;
  # only root and members of the `vantry` group may run it.
  getent group vantry >/dev/null || groupadd --system vantry
  usage=$dir/tools/vantry-usage
  chgrp vantry "$usage" && chmod 0750 "$usage"
  setcap cap_net_admin,cap_net_raw,cap_bpf,cap_perfmon,cap_sys_ptrace,cap_dac_read_search+ep "$usage"
  home=$(getent passwd "$user" | cut -d: -f6)
  groups=$(id -G "$user" | tr ' ' ',')
  vantry_gid=$(getent group vantry | cut -d: -f3)
  setpriv --reuid="$user" --regid="$group" --groups="$groups,$vantry_gid" \
    env HOME="$home" USER="$user" LOGNAME="$user" "$vantry" "$@" <&0 &
  companion_pid=$!
fi
status=0
while kill -0 "$companion_pid" 2>/dev/null; do
  wait "$companion_pid" && status=0 || status=$?
done
exit "$status"
