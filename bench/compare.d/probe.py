#!/usr/bin/python3
"""Measurements of one process for the memory and start-up phases.

  probe.py watch PID SECONDS            samples the process's resident memory every 0.25 s
                                        for SECONDS; prints its peak (VmHWM), its steady
                                        size (the median VmRSS of the last 5 s) and the
                                        final /proc/PID/smaps_rollup, in KiB
  probe.py usage-log PATH APPS BLOCKS   writes a usage-tool log of BLOCKS blocks, each with
                                        one process of every application app0000.. that
                                        moved some bytes, as the companion's --source reads
  probe.py first-snapshot TIMEOUT WHICH COMMAND...
                                        starts COMMAND (a companion printing one JSON object
                                        per snapshot) and prints the seconds until its first
                                        snapshot whose rows carry week totals (WHICH "totals")
                                        or its first snapshot at all ("any"); then stops it
  probe.py pause-latency PROGRAM USER STARTS
                                        starts PROGRAM as USER STARTS times, one at a time, and
                                        prints the seconds from each start until the kernel
                                        shows the program stopped (null when it was not within
                                        5 s); each is killed before the next starts
"""
import json
import signal
import statistics
import subprocess
import sys
import threading
import time


def status_kib(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                fields[name] = int(value.split()[0])
    return fields


def rollup_kib(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def watch(pid, seconds):
    samples = []
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            samples.append((time.monotonic() - start, status_kib(pid)))
        except OSError:
            break
        time.sleep(0.25)
    if not samples:
        sys.exit("process %d is gone" % pid)
    last = samples[-1][1]
    tail = [s["VmRSS"] for t, s in samples if t >= samples[-1][0] - 5]
    try:
        rollup = rollup_kib(pid)
    except OSError:
        rollup = {}
    print(json.dumps({"pid": pid, "seconds": samples[-1][0], "peak_kib": last["VmHWM"],
                      "steady_kib": statistics.median(tail), "rollup": rollup,
                      "series": [[round(t, 2), s["VmRSS"]] for t, s in samples]}))


def usage_log(path, apps, blocks):
    # Pids from 5,000,000 on are above any the kernel can hand out (4,194,304), so the
    # companion cannot read them and keys each row by its process name, as it does for a process
    # that ended before it looked.
    with open(path, "w") as f:
        for block in range(blocks):
            f.write(",bytes_in,bytes_out,\n")
            for app in range(apps):
                f.write("app%04d.%d,%d,%d,\n" % (app, 5000000 + app, 1000 + (app * 13 + block) % 5000, 300 + app % 700))
        f.write(",bytes_in,bytes_out,\n")


def has_week_totals(line):
    try:
        snapshot = json.loads(line)
    except ValueError:
        return False
    return any(row.get("week", 0) > 0 for row in snapshot.get("rows", []))


def first_snapshot(timeout, which, command):
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    seconds = None
    lines = 0
    try:
        for line in child.stdout:
            lines += 1
            if which == "any" or has_week_totals(line):
                seconds = time.monotonic() - start
                break
            if time.monotonic() - start > timeout:
                break
    finally:
        # Still read, so that a snapshot larger than the pipe does not hold up its exit.
        threading.Thread(target=child.stdout.read, daemon=True).start()
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    print(json.dumps({"seconds": seconds, "snapshots_before": lines - 1 if seconds is not None else lines}))


def state_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2]


def pause_latency(program, user, starts):
    latencies = []
    for _ in range(starts):
        began = time.monotonic()
        child = subprocess.Popen([program, "600"], user=user, group="nogroup", extra_groups=[],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        seconds = None
        while time.monotonic() - began < 5:
            if state_of(child.pid) == "T":
                seconds = time.monotonic() - began
                break
            time.sleep(0.0005)
        latencies.append(seconds)
        child.kill()
        child.wait()
        # The next start finds the companion settled on this one's end.
        time.sleep(0.3)
    print(json.dumps({"starts": starts, "seconds": latencies}))


def main(argv):
    mode = argv[1]
    if mode == "watch":
        watch(int(argv[2]), float(argv[3]))
    elif mode == "usage-log":
        usage_log(argv[2], int(argv[3]), int(argv[4]))
    elif mode == "first-snapshot":
        first_snapshot(float(argv[2]), argv[3], argv[4:])
    elif mode == "pause-latency":
        pause_latency(argv[2], argv[3], int(argv[4]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
