#!/usr/bin/python3
"""Markdown tables for the memory and start-up phases.

  summarize_memory.py memory OUT    OUT/memory/runs.jsonl (one line per process watched)
  summarize_memory.py startup OUT   OUT/startup/runs.jsonl (one line per start)
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summarize import median_range, read_json_lines  # noqa: E402

PROGRAMS = [
    ("vantry", "`vantry run`", "applications", 1000),
    ("vantry-usage", "`vantry-usage`", "open connections", 1000),
    ("VantryFilter", "`VantryFilter`", "watched flows", 1000),
]
GOAL_MB = 40


def mb(kib):
    # Megabytes of 10^6 bytes, the unit of the goal.
    return kib * 1024 / 1e6


def peak(row):
    # VmHWM is updated lazily; a sampled VmRSS above it is the better peak.
    return max([row["peak_kib"]] + [rss for _, rss in row.get("series", [])])


def memory(out):
    rows = read_json_lines(os.path.join(out, "memory", "runs.jsonl"))
    print("| program | load | peak RSS, MB | steady RSS, MB | of it anonymous, MB | goal < %d MB |" % GOAL_MB)
    print("|---|---|---|---|---|---|")
    growth = []
    for program, title, unit, per in PROGRAMS:
        mine = [r for r in rows if r["program"] == program]
        loads = sorted({r["load"] for r in mine})
        steady_at = {}
        for load in loads:
            runs = [r for r in mine if r["load"] == load]
            peaks = [mb(peak(r)) for r in runs]
            steadies = [mb(r["steady_kib"]) for r in runs]
            anon = [mb(r["rollup"]["Anonymous"]) for r in runs if "Anonymous" in r.get("rollup", {})]
            steady_at[load] = statistics.median(steadies)
            verdict = "met" if max(peaks) < GOAL_MB else "missed"
            print("| %s | %s %s | %s | %s | %s | %s |" % (
                title, "{:,}".format(load), unit, median_range(peaks, "%.1f"), median_range(steadies, "%.1f"),
                median_range(anon, "%.1f"), verdict))
        if len(loads) >= 2:
            low, high = loads[0], loads[-1]
            growth.append((title, unit, per, (steady_at[high] - steady_at[low]) / ((high - low) / per), low, high))
    print()
    print("| program | steady RSS growth per 1,000 | measured between |")
    print("|---|---|---|")
    for title, unit, per, value, low, high in growth:
        print("| %s | %.2f MB per 1,000 %s | %s and %s |" % (title, value, unit, "{:,}".format(low), "{:,}".format(high)))


def startup(out):
    rows = read_json_lines(os.path.join(out, "startup", "runs.jsonl"))
    print("| history in the database | runs | first snapshot with totals, s | goal < 1 s |")
    print("|---|---|---|---|")
    for history in sorted({r["history"] for r in rows}, key=lambda h: (len(h), h)):
        runs = [r for r in rows if r["history"] == history]
        seconds = [r["seconds"] for r in runs if r["seconds"] is not None]
        failed = len(runs) - len(seconds)
        verdict = "met" if seconds and statistics.median(seconds) < 1 and not failed else "missed"
        print("| %s | %d%s | %s | %s |" % (history, len(runs), " (%d without a snapshot)" % failed if failed else "",
                                          median_range(seconds, "%.3f"), verdict))


def main(argv):
    {"memory": memory, "startup": startup}[argv[1]](argv[2])


if __name__ == "__main__":
    main(sys.argv)
