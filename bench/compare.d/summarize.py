#!/usr/bin/python3
"""Turns the raw files of one bench/compare run into Markdown tables.

  summarize.py metering OUT   per-repeat meter outputs in OUT/metering/<n>/
  summarize.py slowing OUT    download logs in OUT/slowing/<tool>-<n>.log
  summarize.py rates OUT      logs in OUT/rates/<slow|fast|down|up>-<n>.log
  summarize.py hotpath OUT    OUT/hotpath/*.json
  summarize.py library OUT    OUT/library.json (Google Benchmark JSON)

Every figure is a median over the repeats; the spread (min..max) follows in brackets.
"""
import glob
import json
import os
import statistics
import sys

TRANSFERS = [("long", "long TCP download"), ("short", "many short TCP requests"), ("udp", "UDP transfer")]


def median_range(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt % med
    return (fmt + " (" + fmt + ".." + fmt + ")") % (med, min(values), max(values))


def read_json_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def vantry_usage_bytes(path):
    """Bytes per pid, summed over the delta rows "name.pid,bytes_in,bytes_out,"."""
    per_pid = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(",")
            if len(fields) < 3 or not fields[0]:
                continue
            label = fields[0]
            pid = label.rsplit(".", 1)[-1]
            if not pid.isdigit():
                continue
            moved = int(fields[1]) + int(fields[2])
            per_pid[int(pid)] = per_pid.get(int(pid), 0) + moved
    return per_pid


def nethogs_bytes(path):
    """Bytes per pid from trace mode in total-bytes view: "program/pid/uid\tsent\trecv"
    lines carry running totals, so the largest figure seen for a pid is its total.
    Connections it never tied to a process appear under pid 0."""
    per_pid = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            name = parts[0].rsplit("/", 2)
            if len(name) != 3 or not name[1].isdigit():
                continue
            try:
                moved = float(parts[1]) + float(parts[2])
            except ValueError:
                continue
            pid = int(name[1])
            key = pid if pid else ("unattributed", parts[0])
            per_pid[key] = max(per_pid.get(key, 0), moved)
    merged = {}
    for key, moved in per_pid.items():
        pid = 0 if isinstance(key, tuple) else key
        merged[pid] = merged.get(pid, 0) + moved
    return merged


def metering(out):
    rows = {kind: {"vantry": [], "nethogs": [], "vantry_wire": [], "nethogs_wire": [], "moved": []}
            for kind, _ in TRANSFERS}
    cpu = {"vantry": [], "nethogs": [], "companion": [], "processes": []}
    repeats = sorted(glob.glob(os.path.join(out, "metering", "*")))
    for run in repeats:
        clients = {c["kind"]: c for c in read_json_lines(os.path.join(run, "clients.jsonl"))}
        by_vantry = vantry_usage_bytes(os.path.join(run, "vantry-usage.csv"))
        by_nethogs = nethogs_bytes(os.path.join(run, "nethogs.txt"))
        for kind, _ in TRANSFERS:
            c = clients.get(kind)
            if not c:
                continue
            moved = c["bytes_in"] + c["bytes_out"]
            wire = c["wire_bytes"]
            rows[kind]["moved"].append(moved)
            rows[kind]["vantry"].append(by_vantry.get(c["pid"], 0) / moved)
            rows[kind]["nethogs"].append(by_nethogs.get(c["pid"], 0) / moved)
            rows[kind]["vantry_wire"].append(by_vantry.get(c["pid"], 0) / wire)
            rows[kind]["nethogs_wire"].append(by_nethogs.get(c["pid"], 0) / wire)
        with open(os.path.join(run, "cpu.json")) as f:
            seconds = json.load(f)
        cpu["vantry"].append(seconds["vantry"])
        cpu["nethogs"].append(seconds["nethogs"])
        if "companion" in seconds:
            cpu["companion"].append(seconds["companion"])
            cpu["processes"].append(seconds.get("companion_processes", 0))

    print("Metering: bytes attributed to the client process / payload bytes it moved "
          "(and / bytes on the wire, headers included); median of %d runs (min..max)." % len(repeats))
    print()
    print("| transfer | payload moved | vantry-usage ÷ payload | nethogs ÷ payload | vantry-usage ÷ wire | nethogs ÷ wire |")
    print("|---|---|---|---|---|---|")
    for kind, label in TRANSFERS:
        r = rows[kind]
        print("| %s | %s | %s | %s | %s | %s |" % (
            label, median_range([m / 1e6 for m in r["moved"]], "%.1f MB"),
            median_range(r["vantry"], "%.4f"), median_range(r["nethogs"], "%.4f"),
            median_range(r["vantry_wire"], "%.4f"), median_range(r["nethogs_wire"], "%.4f")))
    print()
    ratio = [n / v for v, n in zip(cpu["vantry"], cpu["nethogs"]) if v > 0]
    print("| CPU seconds for the whole run (all three transfers) | vantry-usage alone | nethogs | nethogs ÷ vantry-usage |")
    print("|---|---|---|---|")
    print("| median (min..max) | %s | %s | %s |" % (
        median_range(cpu["vantry"], "%.2f"), median_range(cpu["nethogs"], "%.2f"),
        median_range(ratio, "%.1f")))
    if cpu["companion"]:
        # The companion's tree holds its own usage tool and guard shell: the whole meter.
        whole = [n / c for c, n in zip(cpu["companion"], cpu["nethogs"]) if c > 0]
        print()
        print("| CPU seconds, same runs | companion (`vantry run`) with its usage tool and guard shell | processes in its tree | nethogs | nethogs ÷ companion |")
        print("|---|---|---|---|---|")
        print("| median (min..max) | %s | %s | %s | %s |" % (
            median_range(cpu["companion"], "%.2f"), median_range(cpu["processes"], "%.0f"),
            median_range(cpu["nethogs"], "%.2f"), median_range(whole, "%.1f")))


def read_progress(log_path):
    points = []
    with open(log_path) as f:
        for line in f:
            t, b = line.split()
            points.append((float(t), int(b)))
    return points


def settle(points, target, window, tolerance=0.10, step=0.05):
    """The first moment from which the rate over every later `window` seconds stays within
    10 % of the target, on a grid of `step`; None if it never does. Bytes at a moment are
    those logged at or before it, so a stall counts as a stall."""
    if len(points) < 2:
        return None
    end = points[-1][0]
    grid = [i * step for i in range(int(end / step) + 1)]
    received = []
    j = 0
    for t in grid:
        while j + 1 < len(points) and points[j + 1][0] <= t:
            j += 1
        received.append(points[j][1])
    lag = int(round(window / step))
    settled_at = None
    for i in range(len(grid) - 1, lag - 1, -1):
        rate = (received[i] - received[i - lag]) / window
        if abs(rate / target - 1) > tolerance:
            break
        settled_at = grid[i - lag]
    return settled_at


def longest_stall(points):
    """The longest time without a byte arriving."""
    return max(b[0] - a[0] for a, b in zip(points, points[1:]))


def steady_rate(points, since):
    after = [p for p in points if p[0] >= since]
    if len(after) < 2 or after[-1][0] <= after[0][0]:
        return None
    return (after[-1][1] - after[0][1]) / (after[-1][0] - after[0][0])


def slowing(out):
    with open(os.path.join(out, "slowing", "target")) as f:
        target = float(f.read())
    tools = [("vantry", "Vantry filter"), ("trickle", "trickle")]
    print("Slowing: the same 10 MiB download at a target of %.0f KiB/s; median of the runs (min..max)." % (target / 1024))
    print("Settled = first moment from which the rate over every later 1 s (or 3 s) window stays "
          "within ±10 % of the target; steady = the rate after settling at 3 s.")
    print()
    print("| tool | runs | average ÷ target | steady ÷ target | settled, 1 s windows | settled, 3 s windows | longest stall |")
    print("|---|---|---|---|---|---|---|")
    for tool, label in tools:
        logs = sorted(glob.glob(os.path.join(out, "slowing", tool + "-*.log")))
        averages, steadies, stalls = [], [], []
        settles = {1.0: [], 3.0: []}
        never = {1.0: 0, 3.0: 0}
        for log in logs:
            points = read_progress(log)
            if len(points) < 2:
                continue
            averages.append(points[-1][1] / points[-1][0] / target)
            stalls.append(longest_stall(points))
            for window in settles:
                at = settle(points, target, window)
                if at is None:
                    never[window] += 1
                else:
                    settles[window].append(at)
                    if window == 3.0:
                        rate = steady_rate(points, at)
                        if rate is not None:
                            steadies.append(rate / target)

        def settle_text(window):
            text = median_range(settles[window], "%.1f s")
            if never[window]:
                text = ("never in %d of %d" % (never[window], len(logs))) + (
                    "; others " + text if settles[window] else "")
            return text

        print("| %s | %d | %s | %s | %s | %s | %s |" % (
            label, len(logs), median_range(averages, "%.3f"), median_range(steadies, "%.3f"),
            settle_text(1.0), settle_text(3.0), median_range(stalls, "%.2f s")))


def rates(out):
    targets = {}
    with open(os.path.join(out, "rates", "targets")) as f:
        for line in f:
            name, rate = line.split()
            targets[name] = float(rate)
    print("Two applications slowed at once, each to its own rate, and one application uploading and "
          "downloading at once, each direction at its own rate (the upload as the server received it); "
          "median of the runs (min..max).")
    print("Settled = first moment from which the rate over every later 3 s window stays within "
          "±10 % of the target; steady = the rate after settling.")
    print()
    print("| application | target | runs | average ÷ target | steady ÷ target | settled | longest stall |")
    print("|---|---|---|---|---|---|---|")
    labels = {"slow": "wget-slow", "fast": "wget-fast",
              "down": "one application, its download", "up": "the same application, its upload"}
    for name in targets:
        target = targets[name]
        averages, steadies, settles, stalls = [], [], [], []
        logs = sorted(glob.glob(os.path.join(out, "rates", name + "-*.log")))
        for log in logs:
            points = read_progress(log)
            if len(points) < 2:
                continue
            averages.append(points[-1][1] / points[-1][0] / target)
            stalls.append(longest_stall(points))
            at = settle(points, target, 3.0)
            if at is not None:
                settles.append(at)
                rate = steady_rate(points, at)
                if rate is not None:
                    steadies.append(rate / target)
        print("| %s | %.0f KiB/s | %d | %s | %s | %s | %s |" % (
            labels.get(name, name), target / 1024, len(logs), median_range(averages, "%.3f"), median_range(steadies, "%.3f"),
            median_range(settles, "%.1f s"), median_range(stalls, "%.2f s")))


def hotpath(out):
    results = {}
    for path in glob.glob(os.path.join(out, "hotpath", "runs.json")):
        for row in read_json_lines(path):
            results.setdefault((row["flows"], row["filter"]), []).append(row)
    flows = sorted({k[0] for k in results})
    print("Filter hot path through the netfilter queue: 64-byte UDP datagrams per second that "
          "leave the client while one sender loads N concurrent flows, and the median round "
          "trip of a separate probe flow afterwards (N flows still in the table); median of "
          "the runs (min..max).")
    print()
    print("| concurrent flows | datagrams/s without filter | with filter | with ÷ without "
          "| probe RTT without | with | added per round trip | new flows/s admitted with filter |")
    print("|---|---|---|---|---|---|---|---|")

    def med(rows, key):
        values = [r[key] for r in rows if r.get(key) is not None]
        return statistics.median(values) if values else None

    def f(v, fmt):
        return fmt % v if v is not None else "n/a"

    for n in flows:
        base = results.get((n, False), [])
        filt = results.get((n, True), [])
        pps0, pps1 = med(base, "per_second"), med(filt, "per_second")
        rtt0, rtt1 = med(base, "rtt_us"), med(filt, "rtt_us")
        admitted = med(filt, "new_flows_per_second") if n >= 1000 else None
        print("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            n, median_range([r["per_second"] for r in base], "%.0f"),
            median_range([r["per_second"] for r in filt], "%.0f"),
            f(pps1 / pps0 if pps0 and pps1 else None, "%.2f"),
            median_range([r["rtt_us"] for r in base], "%.0f µs"),
            median_range([r["rtt_us"] for r in filt], "%.0f µs"),
            f(rtt1 - rtt0 if rtt0 and rtt1 else None, "%+.0f µs"),
            f(admitted, "%.0f")))


def library(out):
    with open(os.path.join(out, "library.json")) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name, apps = b["run_name"].split("/")[0], int(b["run_name"].split("apps:")[1].split("/")[0])
        scale = {"ns": 1e-3, "us": 1, "ms": 1e3}[b["time_unit"]]
        medians[(name, apps)] = b["real_time"] * scale
    print("Library: median time per operation on 90 days of hourly history, and growth against one application.")
    print()
    print("| operation | 1 app | 100 apps | 1,000 apps | 100 ÷ 1 | 1,000 ÷ 100 |")
    print("|---|---|---|---|---|---|")
    labels = [("BM_HandleSamples", "handle(samples:), 2 processes per app"),
              ("BM_RecordBlock", "the block's store write alone"),
              ("BM_WeekTotals", "week's totals (store query)"),
              ("BM_TotalsRefresh", "totals refresh (day + week, all + limited, known apps)")]
    for name, label in labels:
        t = [medians.get((name, n)) for n in (1, 100, 1000)]
        if None in t:
            continue
        print("| %s | %.0f µs | %.1f ms | %.1f ms | %.0f× | %.1f× |" % (
            label, t[0], t[1] / 1e3, t[2] / 1e3, t[1] / t[0], t[2] / t[1]))


if __name__ == "__main__":
    {"metering": metering, "slowing": slowing, "hotpath": hotpath, "library": library,
     "rates": rates}[sys.argv[1]](sys.argv[2])
