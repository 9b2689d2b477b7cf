#!/usr/bin/python3
"""Turns OUT/connections/runs.json of one bench/compare run into Markdown tables.

  summarize_connections.py OUT

Every figure is a median over the repeats with min..max in brackets. Added latency and
the ratios are taken run by run (run n of a filter against run n without one, or of
the other filter) before the median.
"""
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summarize import median_range, read_json_lines  # noqa: E402

SETUPS = [("none", "no filter"), ("vantry", "VantryFilter"), ("opensnitch", "opensnitchd")]
EXCHANGES = [("tcp", "TCP connection"), ("udp", "UDP exchange")]


def by_run(rows, setup, proto, flows):
    return {r["run"]: r for r in rows if r["setup"] == setup and r["mode"] == proto and r["concurrency"] == flows}


def paired(a, b, f):
    return [f(a[k], b[k]) for k in sorted(a) if k in b]


def safe_ratio(x, y):
    return x / y if y else None


def main(out):
    rows = read_json_lines(os.path.join(out, "connections", "runs.json"))
    flow_counts = sorted({r["concurrency"] for r in rows})
    print("New connections through a filter; median of the runs (min..max). Connect latency: TCP from "
          "connect() to writable, UDP the first datagram's round trip. Added = against no filter in the same run.")
    print()
    print("| exchange | in flight | setup | per second | ÷ no filter | connect p50 | connect p99 | added p50 | added p99 "
          "| filter CPU s per 10,000 | queued packets per exchange | failed + lost |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for proto, label in EXCHANGES:
        for flows in flow_counts:
            base = by_run(rows, "none", proto, flows)
            for setup, name in SETUPS:
                runs = by_run(rows, setup, proto, flows)
                if not runs:
                    continue
                values = list(runs.values())
                rate = [r["per_second"] for r in values]
                if setup == "none":
                    relative = added50 = added99 = cpu = queued = "n/a"
                else:
                    relative = median_range(paired(runs, base, lambda a, b: safe_ratio(a["per_second"], b["per_second"])), "%.2f")
                    added50 = median_range(paired(runs, base, lambda a, b: a["p50_us"] - b["p50_us"]), "%+.0f µs")
                    added99 = median_range(paired(runs, base, lambda a, b: a["p99_us"] - b["p99_us"]), "%+.0f µs")
                    cpu = median_range([safe_ratio(r["cpu"] * 10000, r["finished"]) for r in values], "%.2f")
                    queued = median_range([safe_ratio(r["queued"], r["finished"]) for r in values], "%.1f")
                print("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    label, flows, name, median_range(rate, "%.0f"), relative,
                    median_range([r["p50_us"] for r in values], "%.0f µs"),
                    median_range([r["p99_us"] for r in values], "%.0f µs"), added50, added99, cpu, queued,
                    median_range([r["failed"] + r["lost"] for r in values], "%d")))
    print()
    print("Goals: VantryFilter at least 2× opensnitchd's rate, and at most half its added p99 latency.")
    print()
    mode = peer_mode(out)
    print("| exchange | in flight | VantryFilter ÷ opensnitchd, rate | goal ≥ 2 | added p99, VantryFilter ÷ opensnitchd | goal ≤ 0.5 | opensnitchd's mode in these runs |")
    print("|---|---|---|---|---|---|---|")
    for proto, label in EXCHANGES:
        for flows in flow_counts:
            base = by_run(rows, "none", proto, flows)
            ours = by_run(rows, "vantry", proto, flows)
            peer = by_run(rows, "opensnitch", proto, flows)
            if not ours or not peer:
                continue
            rate = paired(ours, peer, lambda a, b: safe_ratio(a["per_second"], b["per_second"]))
            added = []
            for k in sorted(ours):
                if k in peer and k in base:
                    peer_added = peer[k]["p99_us"] - base[k]["p99_us"]
                    ours_added = ours[k]["p99_us"] - base[k]["p99_us"]
                    added.append(ours_added / peer_added if peer_added > 0 else None)
            rate_values = [v for v in rate if v is not None]
            rate_ok = rate_values and min(rate_values) >= 2
            added_values = [v for v in added if v is not None]
            added_ok = added_values and max(added_values) <= 0.5
            print("| %s | %d | %s | %s | %s | %s | %s |" % (
                label, flows, median_range(rate, "%.2f"), "met" if rate_ok else "missed",
                median_range(added, "%.2f"), "met" if added_ok else "missed", mode))


# Where the eBPF module of opensnitchd would be; Debian's package ships none, and the
# daemon then finds each connection's process through /proc.
EBPF_MODULES = ("/usr/lib/opensnitchd/ebpf/opensnitch.o", "/etc/opensnitchd/opensnitch.o")
OVERLOAD = "Timed out while sending packet to queue channel"


def peer_mode(out):
    """How opensnitchd ran: with or without its eBPF module, and how often its logs say it
    was overloaded (packets it could not hand on in time)."""
    ebpf = any(os.path.exists(path) for path in EBPF_MODULES)
    timeouts = 0
    for path in glob.glob(os.path.join(out, "connections", "**", "*.log"), recursive=True):
        if "opensnitch" not in path:
            continue
        with open(path, errors="replace") as f:
            for line in f:
                timeouts += OVERLOAD in line
                # The daemon's own word that it runs without the module.
                ebpf = ebpf and "eBPF Failed to load" not in line
    text = "with its eBPF module" if ebpf else "without its eBPF module (processes found through /proc)"
    return '%s; "%s" logged %d times over all runs' % (text, OVERLOAD, timeouts)


if __name__ == "__main__":
    main(sys.argv[1])
