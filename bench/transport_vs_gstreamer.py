#!/usr/bin/env python3
"""CPU of the plug-in's sending thread against GStreamer's UDP sink thread and
the least any sender must do (the floor), at 48 and 96 kHz for 1 to 64
listeners, plus the transport idle. Runs reruduz_transport_bench once per
measurement, every configuration in turn, round after round, and reports
medians: the machine stalls threads now and then, so one run proves little.

A run with lost packets or ring overflows is listed and left out of the
medians. Writes <out-dir>/transport-bench.md (the table, also printed),
transport-bench.csv (every run) and transport-bench.png.

usage: transport_vs_gstreamer.py --bin BENCH [--out-dir DIR] [--rounds 3]
                                 [--seconds 3] [--warmup 1] [--quick]
Binds the plug-in's port: run it in a private network namespace with lo up
(scripts/bench-transport.sh does).
"""
import argparse
import csv
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

SYSTEMS = ("ours", "gstreamer", "floor")
SYSTEM_LABELS = {"ours": "ours (Reruduz-UDP)", "gstreamer": "GStreamer sink (queue0:src)", "floor": "floor (sendmmsg)"}
SYSTEM_COLOURS = {"ours": "tab:blue", "gstreamer": "tab:orange", "floor": "tab:gray"}
RATE_STYLES = {48000: "-", 96000: "--"}

# The latency distribution plotted: a typical small session.
LATENCY_CASE = (48000, 8)

CSV_FIELDS = [
    "round", "system", "rate", "listeners", "host_stopped", "valid", "excluded_because",
    "cpu_ms_per_s", "wakeups_per_s", "packets_expected", "packets_received", "lost", "ring_overflows",
    "latency_count", "latency_p50_us", "latency_p90_us", "latency_p99_us", "latency_max_us",
    "window_s", "thread", "sleep_ms", "threads_seen", "error",
]


class Case:
    def __init__(self, system, rate, listeners, host_stopped=False, sleep_ms=None):
        self.system = system
        self.rate = rate
        self.listeners = listeners
        self.host_stopped = host_stopped
        self.sleep_ms = sleep_ms

    def key(self):
        return (self.system, self.rate, self.listeners, self.host_stopped, self.sleep_ms)

    def describe(self):
        if self.sleep_ms is not None:
            return f"bare loop, {self.sleep_ms} ms sleep"
        stopped = ", host stopped" if self.host_stopped else ""
        return f"{self.system} {self.rate // 1000} kHz N={self.listeners}{stopped}"


def cases(quick):
    rates = (48000,) if quick else (48000, 96000)
    counts = (1, 8) if quick else (1, 8, 32, 64)
    streaming = [Case(s, r, n) for r in rates for n in counts for s in SYSTEMS]
    # Each idle case beside the bare loop of the same sleep (the transport
    # sleeps 5 ms a pass without listeners, 1 ms while the ring is short).
    idle = [Case("ours", 48000, 0), Case("sleep-loop", 48000, 0, sleep_ms=5),
            Case("ours", 48000, 1, host_stopped=True), Case("sleep-loop", 48000, 0, sleep_ms=1)]
    return streaming, idle


def run_once(args, case, round_number):
    command = [args.bin, "--system", case.system, "--rate", str(case.rate),
               "--listeners", str(case.listeners), "--seconds", str(args.seconds),
               "--warmup", str(args.warmup)]
    if case.host_stopped:
        command.append("--host-stopped")
    if case.sleep_ms is not None:
        command += ["--sleep-ms", str(case.sleep_ms)]
    if (case.rate, case.listeners) == LATENCY_CASE and case.system in ("ours", "floor"):
        command.append("--latency-samples")

    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              timeout=args.seconds + args.warmup + 60)
        lines = done.stdout.strip().splitlines()
        result = json.loads(lines[-1]) if lines else {}
        if done.returncode != 0 and "error" not in result:
            result["error"] = f"exit {done.returncode}: {done.stderr.strip()[-200:]}"
    except (subprocess.TimeoutExpired, json.JSONDecodeError) as e:
        result = {"error": str(e)}

    result["round"] = round_number
    result["valid"], result["excluded_because"] = judge(result)
    return result


def judge(result):
    """A figure counts only for a run in which every packet arrived."""
    if "error" in result:
        return False, "error"
    reasons = []
    if result.get("lost", 0) > 0:
        reasons.append(f"{result['lost']} lost")
    if result.get("ring_overflows", 0) > 0:
        reasons.append(f"{result['ring_overflows']} ring overflows")
    expected = result.get("packets_expected", 0)
    if expected > 0 and result.get("packets_received", 0) < 0.99 * expected:
        reasons.append(f"{result['packets_received']} of {expected} packets received")
    return not reasons, "; ".join(reasons)


def median_of(runs, field):
    values = [r[field] for r in runs if r.get("valid") and r.get(field) is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    return "—" if value is None else f"{value:.{digits}f}"


def cpu_cell(runs):
    """Median ms/s of the valid runs, with the count kept when some were left out."""
    valid = sum(1 for r in runs if r.get("valid"))
    if valid == 0:
        return f"no valid run (0/{len(runs)})"
    cell = fmt(median_of(runs, "cpu_ms_per_s"))
    return cell if valid == len(runs) else f"{cell} ({valid}/{len(runs)} valid)"


def markdown(args, streaming, idle, results):
    def runs_of(case):
        return results.get(case.key(), [])

    lines = [
        "# The transport's sending thread against GStreamer's",
        "",
        f"CPU time of the sending thread per second of audio (ms/s; 1 ms/s = 0.1 % of one core), "
        f"median of {args.rounds} interleaved round(s), each a {args.seconds:g} s window after "
        f"{args.warmup:g} s of warm-up. Stereo float, 128 frames per packet, N listeners on loopback. "
        "GStreamer: `audiotestsrc ! audioconvert ! rtpL24pay ! queue ! multiudpsink`, its sink thread "
        "(`queue0:src`) measured. Floor: one thread waking once per packet and sending it to all "
        "listeners with one `sendmmsg`. Lost: packets missing at the listeners, ours / GStreamer / floor, "
        "all rounds. Latency: from the block's write into the ring to its arrival at a listener, ours.",
        "",
        "| rate | N | ours ms/s | GStreamer sink ms/s | floor ms/s | ours/GStreamer ratio "
        "| ours wake-ups/s | lost | latency p50/p99 ms |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]

    rates = sorted({c.rate for c in streaming})
    counts = sorted({c.listeners for c in streaming})
    for rate in rates:
        for n in counts:
            ours, gst, floor = (runs_of(Case(s, rate, n)) for s in SYSTEMS)
            ours_cpu, gst_cpu = median_of(ours, "cpu_ms_per_s"), median_of(gst, "cpu_ms_per_s")
            ratio = fmt(ours_cpu / gst_cpu, 2) if ours_cpu is not None and gst_cpu else "—"
            lost = " / ".join(str(sum(r.get("lost", 0) for r in runs)) for runs in (ours, gst, floor))
            p50, p99 = median_of(ours, "latency_p50_us"), median_of(ours, "latency_p99_us")
            latency = "—" if p50 is None else f"{p50 / 1000:.2f} / {p99 / 1000:.2f}"
            lines.append(f"| {rate // 1000} kHz | {n} | {cpu_cell(ours)} | {cpu_cell(gst)} | {cpu_cell(floor)} "
                         f"| {ratio} | {fmt(median_of(ours, 'wakeups_per_s'), 0)} | {lost} | {latency} |")

    lines += [
        "",
        "Idle transport (48 kHz), each case beside a bare loop with the same sleep:",
        "",
        "| case | ms/s | % of one core | wake-ups/s |",
        "| --- | ---: | ---: | ---: |",
    ]
    for case in idle:
        runs = runs_of(case)
        cpu = median_of(runs, "cpu_ms_per_s")
        if case.sleep_ms is not None:
            label = f"bare loop: a read that finds nothing, a {case.sleep_ms} ms sleep (this machine's floor)"
        elif case.listeners == 0:
            label = "no listener"
        else:
            label = "1 listener, host stopped (nothing to send)"
        lines.append(f"| {label} | {cpu_cell(runs)} | {fmt(None if cpu is None else cpu / 10, 2)} "
                     f"| {fmt(median_of(runs, 'wakeups_per_s'), 0)} |")

    excluded = [r for runs in results.values() for r in runs if not r.get("valid")]
    if excluded:
        lines += ["", "Runs left out of the medians:", ""]
        for r in excluded:
            why = r.get("error") or r["excluded_because"]
            lines.append(f"- round {r['round']}, {r.get('system')} {r.get('rate')} Hz N={r.get('listeners')}: {why}")

    lines += [
        "",
        f"Machine: {os.cpu_count()} cores, Linux {platform.release()}, "
        f"{datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}.",
    ]
    return "\n".join(lines) + "\n"


def write_csv(path, all_runs):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=CSV_FIELDS, extrasaction="ignore")
        writer.writeheader()
        for r in all_runs:
            row = dict(r)
            row["threads_seen"] = ";".join(r.get("threads_seen", []))
            writer.writerow(row)


def plot(path, streaming, results):
    fig, (cpu_axes, latency_axes) = plt.subplots(1, 2, figsize=(13, 5))

    counts = sorted({c.listeners for c in streaming})
    for rate in sorted({c.rate for c in streaming}):
        for system in SYSTEMS:
            points = [(n, median_of(results.get(Case(system, rate, n).key(), []), "cpu_ms_per_s")) for n in counts]
            points = [(n, v) for n, v in points if v is not None]
            if not points:
                continue
            cpu_axes.plot([n for n, _ in points], [v for _, v in points], RATE_STYLES[rate], marker="o",
                          color=SYSTEM_COLOURS[system], label=f"{SYSTEM_LABELS[system]}, {rate // 1000} kHz")
    cpu_axes.set_xscale("log", base=2)
    cpu_axes.set_xticks(counts, [str(n) for n in counts])
    cpu_axes.set_xlabel("listeners")
    cpu_axes.set_ylabel("CPU ms per second of audio (median)")
    cpu_axes.set_title("Sending thread's CPU")
    cpu_axes.grid(True, alpha=0.3)
    cpu_axes.legend(fontsize=8)

    rate, n = LATENCY_CASE
    for system in ("ours", "floor"):
        samples = sorted(s / 1000 for r in results.get(Case(system, rate, n).key(), [])
                         if r.get("valid") for s in r.get("latency_samples_us", []))
        if not samples:
            continue
        fractions = [(i + 1) / len(samples) for i in range(len(samples))]
        latency_axes.step(samples, fractions, where="post", color=SYSTEM_COLOURS[system],
                          label=f"{SYSTEM_LABELS[system]} ({len(samples)} packets)")
    latency_axes.set_xscale("log")
    latency_axes.set_xlabel("block written → packet received (ms)")
    latency_axes.set_ylabel("fraction of packets")
    latency_axes.set_title(f"Latency at {rate // 1000} kHz, {n} listeners, all rounds")
    latency_axes.grid(True, which="both", alpha=0.3)
    latency_axes.legend(fontsize=8, loc="lower right")

    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="reruduz_transport_bench")
    parser.add_argument("--out-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--quick", action="store_true", help="48 kHz, 1 and 8 listeners, one short round")
    args = parser.parse_args()
    args.rounds = args.rounds or (1 if args.quick else 3)
    args.seconds = args.seconds or (1.5 if args.quick else 3.0)

    streaming, idle = cases(args.quick)
    results = {}
    all_runs = []

    # Round after round, every configuration once in each: a slow spell of the
    # machine touches one run of many configurations, not every run of one.
    for round_number in range(1, args.rounds + 1):
        for case in streaming + idle:
            result = run_once(args, case, round_number)
            results.setdefault(case.key(), []).append(result)
            all_runs.append(result)
            figure = result.get("error") or f"{result.get('cpu_ms_per_s', 0):.1f} ms/s"
            left_out = "" if result["valid"] else f"  (left out: {result['excluded_because']})"
            print(f"round {round_number}/{args.rounds}  {case.describe()}: {figure}{left_out}",
                  file=sys.stderr, flush=True)

    os.makedirs(args.out_dir, exist_ok=True)
    table = markdown(args, streaming, idle, results)
    with open(os.path.join(args.out_dir, "transport-bench.md"), "w") as f:
        f.write(table)
    write_csv(os.path.join(args.out_dir, "transport-bench.csv"), all_runs)
    plot(os.path.join(args.out_dir, "transport-bench.png"), streaming, results)
    print(table)


if __name__ == "__main__":
    main()
