#!/usr/bin/python3
"""The bulk phase's tables: summarize_bulk.py OUT reads OUT/bulk/runs.json and the
answers to the pushes after each filtered download (OUT/bulk/status-RUN.txt).

Throughput is payload bytes over the client's time from request to end of stream; the
ratio is taken within each run (its download through the filter over the one without
it just before), then the median over the runs."""
import glob
import os
import sys

from summarize import median_range, read_json_lines


def rate(row):
    return row["bytes_in"] / row["seconds"] / 1e9 if row and row["seconds"] > 0 else None


def main(out):
    rows = read_json_lines(os.path.join(out, "bulk", "runs.json"))
    runs = {}
    for row in rows:
        runs.setdefault(row["run"], {})[row["filter"]] = row
    plain, filtered, ratios = [], [], []
    cpu_share, cpu_per_gb, per_packet, packets = [], [], [], []
    busy = {(side, f): [] for side in ("server", "client", "filter") for f in (False, True)}
    for run in sorted(runs):
        a, b = runs[run].get(False), runs[run].get(True)
        ra, rb = rate(a), rate(b)
        if ra:
            plain.append(ra)
        if rb:
            filtered.append(rb)
            cpu_share.append(100 * b["filter_cpu"] / b["seconds"])
            cpu_per_gb.append(b["filter_cpu"] / (b["bytes_in"] / 1e9))
            # Both queues together: conntrack now and then takes up a connection with
            # the server's end as its original direction, which swaps the two queues.
            queued = b.get("queued_in", 0) + b.get("queued_out", 0)
            if queued:
                per_packet.append(b["bytes_in"] / queued)
                packets.append(queued)
        if ra and rb:
            ratios.append(rb / ra)
        for f, row in ((False, a), (True, b)):
            for side, share in ((row or {}).get("busy") or {}).items():
                busy[(side, f)].append(100 * share)
    slowed = []
    for path in sorted(glob.glob(os.path.join(out, "bulk", "status-*.txt"))):
        with open(path) as f:
            for line in f:
                if line.startswith("Slowed:"):
                    slowed.append(line.split(":", 1)[1].strip())
    size = rows[0]["bytes_in"] if rows else 0
    seconds = [r["seconds"] for r in rows if not r["filter"]]
    print("Bulk: one TCP download of %.1f GB (%s without the filter) on an unshaped veth "
          "pair, without the filter and through it; median of %d runs (min..max)."
          % (size / 1e9, median_range(seconds, "%.1f s"), len(runs)))
    print()
    print("| without filter | through the filter | through ÷ without (same run) | filter CPU, % of one processor | filter CPU seconds per GB |")
    print("|---|---|---|---|---|")
    print("| %s | %s | %s | %s | %s |" % (
        median_range(plain, "%.2f GB/s"), median_range(filtered, "%.2f GB/s"),
        median_range(ratios, "%.2f"), median_range(cpu_share, "%.0f %%"),
        median_range(cpu_per_gb, "%.3f s")))
    print()
    print("| busy share of its processor | server | client | filter |")
    print("|---|---|---|---|")
    for f in (False, True):
        print("| %s | %s |" % ("through the filter" if f else "without filter", " | ".join(
            median_range(busy[(side, f)], "%.0f %%") for side in ("server", "client", "filter"))))
    print()
    print("Packets through the filter's queues per download: %s, %s payload bytes each. "
          "Applications slowed, read back after each filtered download: %s."
          % (median_range(packets, "%.0f"), median_range(per_packet, "%.0f"),
             "; ".join(slowed) if slowed else "n/a"))


if __name__ == "__main__":
    main(sys.argv[1])
