#!/usr/bin/python3
"""The tables of the processes phase from OUT/processes: runs.jsonl (the companion and
its usage tool idle beside nethogs, with 0, 1,000 and 5,000 extra idle processes) and
pause.json (seconds from a paused program's start until it was stopped)."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summarize_idle import window  # noqa: E402


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[index]


def main(folder):
    print("| extra idle processes | processes on the machine | companion | its usage tool | "
          "companion + tool | nethogs, same minute | companion wakeups/s |")
    print("|---|---|---|---|---|---|---|")
    with open(os.path.join(folder, "runs.jsonl")) as f:
        for line in f:
            run = json.loads(line)
            totals = window(run)
            seconds = run["seconds"]
            pct = {k: 100 * max(0.0, v["cpu"]) / seconds for k, v in totals.items()}
            companion = pct.get("companion", 0) + pct.get("guard", 0)
            usage = pct.get("usage", 0)
            print("| %s | %s | %.3f %% | %.3f %% | %.3f %% | %.3f %% | %.1f |" % (
                run["extra"], run["processes"], companion, usage, companion + usage, pct.get("nethogs", 0),
                totals.get("companion", {}).get("switches", 0) / seconds))
    path = os.path.join(folder, "pause.json")
    if os.path.exists(path):
        with open(path) as f:
            pause = json.load(f)
        seen = [s for s in pause["seconds"] if s is not None]
        missed = len(pause["seconds"]) - len(seen)
        print()
        if seen:
            print("A new program paused by its rule, %d starts: median %.0f ms, p99 %.0f ms, max %.0f ms%s." % (
                len(pause["seconds"]), 1000 * percentile(seen, 0.5), 1000 * percentile(seen, 0.99),
                1000 * max(seen), "" if not missed else ", %d not stopped within 5 s" % missed))
        else:
            print("A new program paused by its rule: none of %d starts was stopped within 5 s." % len(pause["seconds"]))


if __name__ == "__main__":
    main(sys.argv[1])
