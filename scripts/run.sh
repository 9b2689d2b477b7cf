#!/usr/bin/env bash
# Installs what is missing, builds Vantry in release mode, installs its programs and runs
# the companion's main job. Arguments are passed to `vantry` (default: `run`); flags alone
# are `run`'s (`run.sh --limits-on` is `vantry run --limits-on`).
#
# As root, the programs go to $VANTRY_PREFIX/bin (/usr/local/bin by default), so that
# `vantry` works from every user's terminal; the usage tool there carries the capabilities
# it needs to count every process and may be run only by root and the `vantry` group.
# `run` then starts the filter too, so slowing and blocking work from the first start,
# and runs the companion as the user who invoked sudo when there is one (it pauses, quits
# and relaunches that user's programs), with the `vantry` group for this run alone.
# Quitting (q, SIGINT, SIGTERM) stops the companion first, so paused programs continue,
# then the filter, which removes its rules.
#
# Only `run`, by a user who may write the build folder, builds again (or any command
# when there is no build yet); every other command uses the build that is there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -eq 0 ]; then
  set -- run
elif [[ $1 == -* ]] && [ "$1" != -h ] && [ "$1" != --help ]; then
  set -- run "$@"
fi
# VANTRY_BUILD_DIR runs the programs of a tree already built instead of building one.
if [ -n "${VANTRY_BUILD_DIR:-}" ]; then
  dir=$VANTRY_BUILD_DIR
else
  dir=${VANTRY_BUILD_ROOT:-$root/build}/release
  if [ ! -x "$dir/bin/vantry" ] || { [ "$1" = run ] && [ -w "$dir" ]; }; then
    bash "$root/scripts/setup.sh"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRY_TESTS=OFF -DVANTRY_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target vantry vantry-usage VantryFilter
  fi
fi

vantry=$dir/bin/vantry
usage=$dir/bin/vantry-usage
filter=$dir/bin/VantryFilter
if [ "$(id -u)" -eq 0 ]; then
  bin=${VANTRY_PREFIX:-/usr/local}/bin
  mkdir -p "$bin"
  getent group vantry >/dev/null || groupadd --system vantry
  # Each program is put beside its old copy and renamed over it, so a copy that is
  # running keeps its file and the name never points at half a program.
  put() {
    local from=$1 to=$2 mode=$3
    install -m "$mode" "$from" "$to.new.$$"
    if [ "$(basename "$to")" = vantry-usage ]; then
      # It sees which program of any user talks to where: root and the group only.
      chgrp vantry "$to.new.$$"
      chmod "$mode" "$to.new.$$"
      setcap cap_net_admin,cap_net_raw,cap_bpf,cap_perfmon,cap_sys_ptrace,cap_dac_read_search+ep "$to.new.$$"
    fi
    mv -f "$to.new.$$" "$to"
  }
  put "$vantry" "$bin/vantry" 0755
  put "$usage" "$bin/vantry-usage" 0750
  put "$filter" "$bin/VantryFilter" 0755
  vantry=$bin/vantry
  usage=$bin/vantry-usage
  filter=$bin/VantryFilter
fi
if [ "$(id -u)" -ne 0 ] || [ "$1" != run ]; then
  exec "$vantry" "$@"
fi

user=${SUDO_USER:-root}
id "$user" >/dev/null 2>&1 || user=root
folder=${VANTRY_FILTER_SOCKET_FOLDER:-/run/vantry}
export VANTRY_FILTER_SOCKET_FOLDER=$folder
filter_log=${VANTRY_FILTER_LOG:-$dir/VantryFilter.log}
# The log is appended to: only what this start wrote tells whether it started.
log_start=$(( $(stat -c %s "$filter_log" 2>/dev/null || echo 0) + 1 ))
this_start() { tail -c +"$log_start" "$filter_log" 2>/dev/null; }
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
setsid "$filter" --socket-folder "$folder" --companion-user "$user" \
  --companion-group "$group" --trusted-client "$vantry" >>"$filter_log" 2>&1 </dev/null &
filter_pid=$!
for _ in $(seq 100); do
  if ! kill -0 "$filter_pid" 2>/dev/null; then
    wait "$filter_pid" 2>/dev/null || true
    filter_pid=
    echo "run: the filter did not start: $(this_start | tail -n 1)" >&2
    break
  fi
  if this_start | grep -q "netfilter flow host on queues\|no flow host on this machine" &&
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
  # the companion is given the `vantry` group that may run it. Its files are that
  # user's: HOME and the runtime folder are theirs, none of root's XDG folders.
  home=$(getent passwd "$user" | cut -d: -f6)
  groups=$(id -G "$user" | tr ' ' ',')
  vantry_gid=$(getent group vantry | cut -d: -f3)
  runtime=/run/user/$(id -u "$user")
  runtime_env=(-u XDG_RUNTIME_DIR)
  [ -d "$runtime" ] && runtime_env=(XDG_RUNTIME_DIR="$runtime")
  setpriv --reuid="$user" --regid="$group" --groups="$groups,$vantry_gid" \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME "${runtime_env[@]}" \
    HOME="$home" USER="$user" LOGNAME="$user" "$vantry" "$@" <&0 &
  companion_pid=$!
fi
status=0
while kill -0 "$companion_pid" 2>/dev/null; do
  wait "$companion_pid" && status=0 || status=$?
done
exit "$status"
