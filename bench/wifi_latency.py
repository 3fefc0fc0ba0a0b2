#!/usr/bin/python3
"""The page's auto latency on the emulated Wi-Fi profiles, in Chromium and
WebKit: the goals' table of the README, measured.

Each row is one listening session (tests/web/wifi_page.py): the demo host
plays through the built plug-in, the relay relays, the browser listens
through the emulated link in a namespace of its own.

  clean LAN       settled latency (median over the run), underruns and this
                  machine's stalls (the host's xruns, and pauses of 30 ms or
                  more seen by this script's process), runs, end-to-end
                  latency (median, 99th percentile), bit-exact apart from
                  counted runs
  busy Wi-Fi      underruns in the first 30 s and after; settled latency (the
                  median over the second half)
  back to clean   busy Wi-Fi for 60 s, then clean: seconds until the latency
                  is 40 ms or less
  roaming         a 1 s stall at 10 s: underruns; how long after the link's
                  return the page plays again; seconds until the latency is
                  back to what it was before the stall
  bad Wi-Fi       reruduz-listen --play (on a JACK server's dummy driver,
                  tests/tools/listen_wifi.py), once: packets lost and the
                  silence played for them, underruns in the first 30 s and
                  after, the settled target (median over the second half)

usage: bench/wifi_latency.py [--engines chromium,webkit] [--minutes 5]
           [--build build] [--rows clean,busy,back,roaming,bad]
Figures vary with this machine's load: compare rows of one run.
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STALL_AT = 10.0


def session(args, engine, steps, seconds, work):
    build = Path(args.build).resolve()
    out = Path(tempfile.mkdtemp(prefix=f"{engine}-", dir=work)) / "result.json"
    command = [sys.executable, str(ROOT / "tests/web/wifi_page.py"),
               "--relay", str(build / "reruduz-web_artefacts/Release/reruduz-web"),
               "--host-bin", str(build / "reruduz-demo-host_artefacts/Release/reruduz-demo-host"),
               "--plugin", str(build / "ZuraderoDozo_artefacts/Release/VST3/Zuradero Dozo.vst3"),
               "--engine", engine, "--steps", steps, "--seconds", str(seconds), "--stall-at", str(STALL_AT),
               "--work", str(out.parent), "--out", str(out)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0 or not out.exists():
        raise RuntimeError(f"{engine} {steps}: the session failed\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
    return json.loads(out.read_text())


def listen_session(args, steps, seconds, work):
    build = Path(args.build).resolve()
    out = Path(tempfile.mkdtemp(prefix="listen-", dir=work)) / "result.json"
    command = [sys.executable, str(ROOT / "tests/tools/listen_wifi.py"),
               "--listen-bin", str(build / "reruduz-listen_artefacts/Release/reruduz-listen"),
               "--host-bin", str(build / "reruduz-demo-host_artefacts/Release/reruduz-demo-host"),
               "--plugin", str(build / "ZuraderoDozo_artefacts/Release/VST3/Zuradero Dozo.vst3"),
               "--steps", steps, "--seconds", str(seconds), "--work", str(out.parent), "--out", str(out)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0 or not out.exists():
        raise RuntimeError(f"reruduz-listen {steps}: the session failed\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
    return json.loads(out.read_text())


def target_at(changes, t):
    """The target (ms) in force at t, from [[time, ms], ...]."""
    current = None
    for at, ms in changes:
        if at > t:
            break
        current = ms
    return current


def bad_row(result):
    summary = result["listener"]
    times = summary["underrunTimes"]
    half = result["seconds"] / 2
    changes = summary["targetChanges"]
    settled = [target_at(changes, t) for t in range(int(half), int(result["seconds"]))]
    settled = [ms for ms in settled if ms is not None]
    return (f"{summary['lost']} packets lost, {summary['lossSilenceFrames']} frames of silence played for them; "
            f"{sum(t < 30 for t in times)} underruns in the first 30 s, {sum(t >= 30 for t in times)} after; "
            f"settled {statistics.median(settled) if settled else float('nan'):.0f} ms (median target of the "
            f"second half); {summary['adjustments']} runs; {machine(result)}")


def playing(timeline):
    return [row for row in timeline if row["latencyMs"]]


def median_latency(rows):
    values = [row["latencyMs"] for row in rows if row["latencyMs"]]
    return statistics.median(values) if values else float("nan")


def underruns_between(timeline, start, end):
    inside = [row["underruns"] for row in timeline if start <= row["t"] < end]
    before = [row["underruns"] for row in timeline if row["t"] < start]
    return (inside[-1] if inside else 0) - (before[-1] if before else 0)


def seconds_until(timeline, after, condition):
    for row in timeline:
        if row["t"] >= after and row["latencyMs"] and condition(row):
            return row["t"] - after
    return float("inf")


def machine(result):
    stalls = result["stalls"]
    return f"host xruns {result['hostXruns']}, {len(stalls)} pauses here (longest {max(stalls, default=0)} ms)"


def clean_row(result):
    e2e, clock = result["endToEndMs"], "by the output's timestamps"
    if e2e["median"] is None:
        e2e, clock = result["endToEndByContextClockMs"], "by the context's clock and its stated output latency"
    rendering = result["rendering"]
    exact = rendering["altered"] == 0 and rendering["jumpedOver"] <= result["final"]["skipped"] + 128 * result["final"]["lost"]
    timeline = playing(result["timeline"])
    buffer_ms = statistics.median(row["bufferMs"] for row in timeline) if timeline else float("nan")
    output_ms = statistics.median(row["outputLatencyMs"] or 0 for row in timeline) if timeline else float("nan")
    return (f"settled {median_latency(timeline):.0f} ms (median: {buffer_ms:.0f} ms buffered, {output_ms:.0f} ms "
            f"the output's own); "
            f"{result['final']['underruns']} underruns; {machine(result)}; "
            f"{result['final']['adjustments']} runs ({result['final']['dropped']} frames dropped, "
            f"{result['final']['repeated']} repeated); end to end {e2e['median'] or float('nan'):.0f} ms median, "
            f"{e2e['p99'] or float('nan'):.0f} ms p99 ({clock}); {'bit-exact' if exact else 'NOT bit-exact'} apart from counted runs")


def busy_row(result):
    timeline = result["timeline"]
    half = result["seconds"] / 2
    return (f"{underruns_between(timeline, 0, 30)} underruns in the first 30 s, "
            f"{underruns_between(timeline, 30, 1e9)} after; settled {median_latency([r for r in timeline if r['t'] >= half]):.0f} ms "
            f"(median of the second half); {result['final']['adjustments']} runs; {machine(result)}")


def back_row(result, switch_at):
    timeline = result["timeline"]
    before = median_latency([r for r in timeline if switch_at - 20 <= r["t"] < switch_at])
    back = seconds_until(timeline, switch_at, lambda r: r["latencyMs"] <= 40)
    # Where the output's own latency alone is more than 40 ms, the buffer's part.
    buffer_back = seconds_until(timeline, switch_at, lambda r: r["bufferMs"] <= 40)
    end = median_latency([r for r in timeline if r["t"] >= timeline[-1]["t"] - 20])
    return (f"{before:.0f} ms on busy Wi-Fi, then 40 ms or less {back:.0f} s after the link turned clean "
            f"(the buffer alone: {buffer_back:.0f} s); {end:.0f} ms at the end; {machine(result)}")


def roaming_row(result):
    timeline = result["timeline"]
    before = median_latency([r for r in timeline if 5 <= r["t"] < STALL_AT])
    returned = STALL_AT + 1.0
    again = seconds_until(timeline, returned, lambda r: r["bufferMs"] > 0)
    back = seconds_until(timeline, returned + 1, lambda r: r["latencyMs"] <= before * 1.1 + 5)
    return (f"{underruns_between(timeline, STALL_AT, 1e9)} underruns for the stall; playing again within "
            f"{again + 0.5:.1f} s of the link's return (sampled every 0.5 s); latency {before:.0f} ms before, back "
            f"there {back:.0f} s after the return; {machine(result)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engines", default="chromium,webkit")
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rows", default="clean,busy,back,roaming,bad")
    args = ap.parse_args()
    seconds = args.minutes * 60
    work = Path(tempfile.mkdtemp(prefix="wifi-latency-"))
    rows = []
    for engine in args.engines.split(","):
        for row in args.rows.split(","):
            if row == "clean":
                rows.append((engine, "clean LAN", clean_row(session(args, engine, "clean LAN", seconds, work))))
            elif row == "busy":
                rows.append((engine, "busy Wi-Fi", busy_row(session(args, engine, "busy Wi-Fi", seconds, work))))
            elif row == "back":
                rows.append((engine, "back to clean", back_row(
                    session(args, engine, "busy Wi-Fi:60,clean LAN", 60 + max(90.0, seconds / 2), work), 60)))
            elif row == "roaming":
                rows.append((engine, "roaming", roaming_row(session(args, engine, "roaming", 90, work))))
            else:
                continue
            print(f"| {rows[-1][0]} | {rows[-1][1]} | {rows[-1][2]} |", flush=True)
    if "bad" in args.rows.split(","):
        rows.append(("reruduz-listen", "bad Wi-Fi", bad_row(listen_session(args, "bad Wi-Fi", seconds, work))))
        print(f"| {rows[-1][0]} | {rows[-1][1]} | {rows[-1][2]} |", flush=True)
    print(f"\nfigures of each session: {work}")
    print("\n| engine | profile | measured |\n|---|---|---|")
    for engine, profile, text in rows:
        print(f"| {engine} | {profile} | {text} |")


if __name__ == "__main__":
    sys.exit(main())
