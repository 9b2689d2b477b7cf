#!/usr/bin/python3
"""Idle cost of the companion, its usage tool and the filter, against nethogs.

  summarize_idle.py snapshot LABEL=PID ...   one JSON line: every live process under each
                                             PID (the PID itself and all its descendants)
                                             with its CPU time and context switches
  summarize_idle.py table OUT                the table from OUT/idle/runs.jsonl

A run's line in runs.jsonl holds the two snapshots taken 60 s apart ("before", "after"),
the window's length in seconds ("seconds") and whether limits were on ("limits").
CPU is utime + stime of each process, plus cutime + cstime: what the children it reaped
inside the window used (the guard shell's `sleep`, a notification command). Wakeups are
voluntary and involuntary context switches of every thread.
"""
import glob
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summarize import median_range  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def read_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    # The command name is in brackets and may hold spaces or brackets itself.
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is field 3 (state) of proc(5).
    return {"comm": comm, "ppid": int(fields[1]), "start": int(fields[19]),
            "cpu": (int(fields[11]) + int(fields[12])) / HZ,
            "children": (int(fields[13]) + int(fields[14])) / HZ}


def switches(pid):
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def snapshot(pairs):
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stats[int(entry)] = read_stat(int(entry))
            except (OSError, ValueError):
                pass
    children = {}
    for pid, stat in stats.items():
        children.setdefault(stat["ppid"], []).append(pid)
    processes = []
    for pair in pairs:
        label, root = pair.split("=")
        todo = [int(root)]
        while todo:
            pid = todo.pop()
            if pid not in stats:
                continue
            row = dict(stats[pid], pid=pid, label=label, switches=switches(pid))
            processes.append(row)
            todo.extend(children.get(pid, []))
    # The companion lists every process of the machine each settle, so its idle cost
    # follows this count; every figure is shown with it.
    machine = len(stats)
    kernel = sum(1 for stat in stats.values() if stat["ppid"] == 2 or stat["comm"] == "kthreadd")
    print(json.dumps({"processes": processes, "machine_processes": machine, "kernel_threads": kernel}))


def role(process):
    """What a process is to the table: the label of its tree, the usage tool apart."""
    if process["comm"] == "vantry-usage":
        return "usage"
    if process["label"] == "companion" and process["comm"] in ("sh", "sleep"):
        return "guard"
    return process["label"]


def window(run):
    """CPU seconds and context switches per role over the run's window. A process that
    started inside the window counts from zero; one that ended inside it is counted by its
    parent's cutime once reaped."""
    before = {(p["pid"], p["start"]): p for p in run["before"]["processes"]}
    totals = {}
    for p in run["after"]["processes"]:
        b = before.get((p["pid"], p["start"]), {"cpu": 0, "children": 0, "switches": 0})
        t = totals.setdefault(role(p), {"cpu": 0.0, "switches": 0})
        t["cpu"] += p["cpu"] + p["children"] - b["cpu"] - b["children"]
        t["switches"] += p["switches"] - b["switches"]
    return totals


def table(out):
    runs = []
    with open(os.path.join(out, "idle", "runs.jsonl")) as f:
        for line in f:
            if line.startswith("{"):
                runs.append(json.loads(line))
    vantry_roles = ("companion", "guard", "usage", "filter")
    names = {"companion": "companion (`vantry run`)", "guard": "its usage tool's guard shell",
             "usage": "usage tool (`vantry-usage`)", "filter": "filter (`VantryFilter`)",
             "vantry": "**Vantry, the three together**", "nethogs": "nethogs, same minute"}
    rows = {}
    machine = {}
    for run in runs:
        count = [run[s].get("machine_processes") for s in ("before", "after") if run[s].get("machine_processes")]
        kernel = [run[s].get("kernel_threads", 0) for s in ("before", "after") if run[s].get("machine_processes")]
        if count:
            machine.setdefault(run["limits"], {"processes": [], "kernel": []})
            machine[run["limits"]]["processes"].append(statistics.mean(count))
            machine[run["limits"]]["kernel"].append(statistics.mean(kernel))
        seconds = run["seconds"]
        totals = window(run)
        vantry = {"cpu": sum(totals.get(r, {}).get("cpu", 0) for r in vantry_roles),
                  "switches": sum(totals.get(r, {}).get("switches", 0) for r in vantry_roles)}
        totals["vantry"] = vantry
        for name in vantry_roles + ("vantry", "nethogs"):
            t = totals.get(name)
            if t is None:
                continue
            row = rows.setdefault((run["limits"], name), {"percent": [], "wakeups": [], "ratio": []})
            # Differences of tick counts held as floats: a process that ran not at all
            # can come out a hair below zero.
            row["percent"].append(max(0.0, 100 * t["cpu"] / seconds))
            row["wakeups"].append(t["switches"] / seconds)
            if name == "nethogs" and vantry["cpu"] > 0:
                row["ratio"].append(t["cpu"] / vantry["cpu"])
    print("Idle cost over %d s windows with no traffic: CPU as a percentage of one processor "
          "and wakeups (context switches) per second; median (min..max) over the runs." %
          round(statistics.median([r["seconds"] for r in runs])))
    print()
    print("| limits | process | runs | CPU, % of one processor | wakeups/s | nethogs ÷ Vantry (CPU) | processes on the machine |")
    print("|---|---|---|---|---|---|---|")
    for limits in ("off", "on"):
        m = machine.get(limits)
        count = ("%s, of them %s kernel threads" % (median_range(m["processes"], "%.0f"),
                                                      median_range(m["kernel"], "%.0f")) if m else "not recorded")
        for name in vantry_roles + ("vantry", "nethogs"):
            row = rows.get((limits, name))
            if row is None:
                continue
            print("| %s | %s | %d | %s | %s | %s | %s |" % (
                limits, names[name], len(row["percent"]), median_range(row["percent"], "%.3f"),
                median_range(row["wakeups"], "%.1f"), median_range(row["ratio"], "%.1f") if row["ratio"] else "",
                count))


if __name__ == "__main__":
    if sys.argv[1] == "snapshot":
        snapshot(sys.argv[2:])
    else:
        table(sys.argv[2])
