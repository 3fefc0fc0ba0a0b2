#!/usr/bin/python3
"""Icecast's audience, measured: a markdown table of the figures.

Two sessions of tests/broadcast/icecast_system.py, each in a network
namespace of its own:

  audience   --listeners listeners (half on a master Icecast, half on a relay
             Icecast) for --seconds, the master killed and started again at
             40 %: the latency from the host's block to the decoded audio at
             a listener of each server (opus, mp3; ffmpeg decodes the bytes as
             they come, so a player's own buffer comes on top: the burst it
             is sent at connect is printed beside), the bytes per second each
             listener gets, each reruduz-web's CPU and RSS while it publishes
             one format, Icecast's listener counts, the seconds until each
             mount has a source again after the restart, and how close what
             the listeners got is to what the host played
  load       one reruduz-web with 32 WebSocket browsers, 50 listeners of its
             /live.* streams and an Icecast source at once: its CPU and RSS

usage: bench/icecast_figures.py [--seconds 60] [--listeners 200] [--build build]
           [--burst-size 32768] [--queue-size 1048576] [--work DIR]
Figures vary with this machine's load: compare rows of one run.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FLOAT32_KBITS = 3100  # the LAN's float32 stream over the WebSocket, for comparison
LOAD_BROWSERS, LOAD_LIVE = 32, 50
KEPT_LIVE = 3  # icecast_system.py's own listeners of /live.opus, /live.mp3, /live.flac


def session(args, name, extra):
    build = Path(args.build).resolve()
    work = Path(args.work) / name
    work.mkdir(parents=True, exist_ok=True)
    out = work / "result.json"
    out.unlink(missing_ok=True)
    command = [sys.executable, str(ROOT / "tests/broadcast/icecast_system.py"),
               "--relay", str(build / "reruduz-web_artefacts/Release/reruduz-web"),
               "--host-bin", str(build / "reruduz-demo-host_artefacts/Release/reruduz-demo-host"),
               "--plugin", str(build / "ZuraderoDozo_artefacts/Release/VST3/Zuradero Dozo.vst3"),
               "--burst-size", str(args.burst_size), "--queue-size", str(args.queue_size),
               "--work", str(work), "--out", str(out)] + extra
    subprocess.run(command)
    result = json.loads(out.read_text()) if out.exists() else {"error": "no result"}
    if "error" in result:
        raise RuntimeError(f"the {name} session failed: {result['error']} (see {work})")
    return result


def latency_cell(result, label):
    figures = result["latencyMs"].get(label)
    if not figures or figures["median"] is None:
        return "–"
    return f"{figures['median']:.0f} / {figures['p95']:.0f}"


def comparison_cell(result, fmt):
    checks = [c for c in result["comparisons"] if c.get("format") == fmt]
    failed = sum(1 for c in checks if not c["ok"])
    if fmt == "flac":
        differing = sum(c.get("differing", 0) for c in checks)
        text = f"{differing} samples differ at 24 bits"
    else:
        worst = min((c.get("correlation", 0) for c in checks), default=0)
        level = max((abs(c.get("levelDb", 0)) for c in checks), default=0)
        gaps = sum(c.get("gaps", 0) for c in checks)
        text = f"correlation ≥ {worst:.4f}, level within {level:.2f} dB, {gaps} gaps"
    return f"{text} ({len(checks) - failed}/{len(checks)} streams ok)"


def audience_table(result, args):
    formats = result["settings"]["formats"]
    steady, end, fault = result["statsSteady"], result["statsEnd"], result["fault"]
    bandwidth, web = result["bandwidthKbps"], result["web"]
    rows = [
        ("latency host → decoded at a master listener, median / p95 (ms)",
         {f: latency_cell(result, f"master {f}") for f in formats}),
        ("latency host → decoded at a relay listener, median / p95 (ms)",
         {f: latency_cell(result, f"relay {f}") for f in formats}),
        (f"burst at connect ({args.burst_size} B): audio a player starts behind by (s)",
         {f: f"{args.burst_size * 8 / 1000 / bandwidth[f]:.2f}" for f in formats}),
        (f"bandwidth per listener (kbit/s; float32 on the LAN: {FLOAT32_KBITS / 1000:.1f} Mbit/s)",
         {f: f"{bandwidth[f]:.0f} ({bandwidth[f] / FLOAT32_KBITS * 100:.0f} %)" for f in formats}),
        ("reruduz-web publishing it: CPU (% of one core) / RSS (MiB)",
         {f: f"{web[f]['cpuPercent']:.1f} / {web[f]['rssMiB']:.1f}" for f in formats}),
        ("Icecast's listeners, master / relay (its stats; the relay is one on the master)",
         {f: f"{steady['master'][f'/mix.{f}']['listeners']} / {steady['relay'][f'/mix.{f}']['listeners']}"
          for f in formats}),
        ("Icecast's bytes sent since the restart (its stats start again), master / relay (MB)",
         {f: f"{end['master'][f'/mix.{f}']['bytesSent'] / 1e6:.0f} / {end['relay'][f'/mix.{f}']['bytesSent'] / 1e6:.0f}"
          for f in formats}),
        ("after the master's restart: a source again on the master / on the relay (s)",
         {f: f"{fault['sourceBackS'][f]} / {fault['relayBackS'][f]}" for f in formats}),
        ("what the listeners got against what the host played", {f: comparison_cell(result, f) for f in formats}),
    ]
    names = {"opus": "Opus 256 kbit/s", "mp3": "MP3 320 kbit/s", "flac": "FLAC 24-bit"}
    lines = ["| | " + " | ".join(names[f] for f in formats) + " |", "|---" * (len(formats) + 1) + "|"]
    lines += [f"| {label} | " + " | ".join(cells[f] for f in formats) + " |" for label, cells in rows]
    return "\n".join(lines)


def audience_notes(result):
    listeners, lan = result["listeners"], result["lan"]
    browser, fed = lan["browsers"][0], result["fault"]["listenersFedAgainS"]
    grew = {fmt: {k: lan["after"][fmt][k] - lan["before"][fmt][k]
                  for k in ("packetsLost", "packetsDroppedBeforeServer", "packetsDropped")} for fmt in lan["after"]}
    return [f"listeners: {listeners['count']} ({len(listeners['starved'])} starved, streams per listener "
            f"{listeners['streamsPerListener']}); the reruduz-web publishing opus also served its /live.* "
            f"({2 * KEPT_LIVE} listeners) and one WebSocket browser",
            f"LAN browser during it all: {browser['packets']} packets, {browser['gaps']} gaps, longest pause "
            f"{browser['longestPauseMs']:.0f} ms; the relays' loss and drop counters grew by {grew}",
            f"the master was started again {result['fault']['masterRestartS']} s after it was killed; its "
            f"listeners were fed again after {fed['master']['median']} s (median; the slowest "
            f"{fed['master']['slowest']} s), the relay's after {fed['relay']['median']} s (slowest "
            f"{fed['relay']['slowest']} s); reruduz-web said: {result['fault']['webSaid']}",
            f"host xruns {result['hostXruns']}, {len(result['stalls'])} pauses of this script "
            f"(longest {max(result['stalls'], default=0)} ms)"]


def load_table(result):
    web = result["web"]["opus"]
    browsers = result["lan"]["browsers"]
    packets = [b["packets"] for b in browsers]
    return "\n".join([
        "| reruduz-web with | CPU (% of one core) | RSS (MiB) | browsers' packets (min–max), gaps |",
        "|---|---|---|---|",
        f"| {len(browsers)} WebSocket browsers + {LOAD_LIVE} /live.* listeners (+{KEPT_LIVE} from half-way) "
        f"+ an Icecast source (opus) | {web['cpuPercent']:.1f} | {web['rssMiB']:.1f} | "
        f"{min(packets)}–{max(packets)}, {sum(b['gaps'] for b in browsers)} |"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--listeners", type=int, default=200)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--burst-size", type=int, default=32768)
    ap.add_argument("--queue-size", type=int, default=1048576)
    ap.add_argument("--work", default=None, help="where the sessions keep their files (default: a new temporary folder)")
    args = ap.parse_args()
    args.work = args.work or tempfile.mkdtemp(prefix="reruduz-icecast-figures-")

    audience = session(args, "audience", ["--seconds", str(args.seconds), "--listeners", str(args.listeners)])
    load = session(args, "load", ["--seconds", "20", "--listeners", "0", "--browsers", str(LOAD_BROWSERS),
                                  "--live-listeners", str(LOAD_LIVE - KEPT_LIVE), "--formats", "opus",
                                  "--fault-at", "0"])

    print(f"## Icecast audience: {args.listeners} listeners for {args.seconds:.0f} s, master + relay Icecast 2.4\n")
    print(f"Icecast: burst-on-connect 1, burst-size {args.burst_size} B, queue-size {args.queue_size} B. "
          "Latency: when the decoded audio comes out of ffmpeg at a listener, less when the host wrote that "
          "frame into the plug-in; a player adds its own buffer (the burst it got at connect).\n")
    print(audience_table(audience, args))
    print()
    for note in audience_notes(audience):
        print(f"- {note}")
    print()
    print(load_table(load))
    print()
    print(f"machine: {os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}; files in {args.work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
