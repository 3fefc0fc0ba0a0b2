#!/usr/bin/python3
"""An Icecast audience through a master's restart, short.

One session of icecast_system.py (200 listeners, half on a master Icecast and
half on a relay Icecast, over /mix.opus, /mix.mp3 and /mix.flac, each
published by a reruduz-web of its own; the master killed and started again
midway), then what the audience and the LAN must get:
- every listener fed: none without bytes for more than 5 s, a pause across
  the restart counted from when its server carried the mount again;
- the restart cuts Icecast's listeners off (the master's, and the relay's
  when its source ends): each may connect again once, as a player does, so
  at most two streams each; nothing else cuts anyone off, and the
  reruduz-web's own /live.* listeners never;
- what kept listeners received (one per format and server, before and after
  the restart, and the opus relay's /live.* from its start and joined late)
  is what the host played: FLAC exact at 24 bits, Opus and MP3 correlated,
  level, channels and no gaps (tools/web/encoded_check.py);
- each mount has a source again on the master and on the relay after the
  restart within 15 s (the goal is 5 s: bench/icecast_figures.py measures it);
- the LAN's float32 stream never notices: the WebSocket browser got every
  packet in order, and the relays lost or dropped none;
- Icecast's /admin/stats counts our listeners on both servers (the relay's
  pull is one more on the master), and the MP3 mounts carry the region name
  as their title, also after the restart.

Exit 0 pass, 1 fail, 77 skip (no icecast2 or ffmpeg).

usage: icecast_system_test.py --relay PATH --host-bin PATH --plugin PATH --work DIR
"""
import argparse
import json
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SECONDS = 24
LISTENERS = 200
MOST_SECONDS_BACK = 15.0
PACKETS_PER_SECOND = 48000 / 128
REGION = "Soundcheck"  # as icecast_system.py has the host name it


def run_session(args, out):
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    out.unlink(missing_ok=True)
    subprocess.run([sys.executable, str(HERE / "icecast_system.py"), "--relay", args.relay, "--host-bin", args.host_bin,
                    "--plugin", args.plugin, "--work", str(work), "--out", str(out),
                    "--seconds", str(SECONDS), "--listeners", str(LISTENERS)])
    return json.loads(out.read_text()) if out.exists() else None


def audience_problems(result):
    problems = []
    listeners = result["listeners"]
    for entry in listeners["starved"][:5]:
        problems.append(f"{entry['listener']} got nothing from {entry['pauses']} s")
    if len(listeners["starved"]) > 5:
        problems.append(f"... {len(listeners['starved'])} listeners starved in all")
    if listeners["neverFed"]:
        problems.append(f"never fed: {listeners['neverFed'][:5]}")
    for server in ("master", "relay"):
        if listeners["mostStreams"][server] > 2:
            problems.append(f"a listener of the {server} needed {listeners['mostStreams'][server]} streams: "
                            f"cut off beyond the restart")
    if listeners["mostStreams"]["web"] != 1:
        problems.append("a listener of reruduz-web's /live.* was cut off")
    if listeners["cutOutsideFault"]:
        problems.append(f"cut off outside the restart: {listeners['cutOutsideFault'][:5]}")
    return problems


def comparison_problems(result):
    return [f"{c['what']}: {c['summary']}" for c in result["comparisons"] if not c["ok"]]


def restart_problems(result):
    problems = []
    fault = result["fault"]
    for key, where in (("sourceBackS", "the master"), ("relayBackS", "the relay")):
        for fmt, seconds in fault[key].items():
            if seconds is None or seconds > MOST_SECONDS_BACK:
                problems.append(f"/mix.{fmt} had no source on {where} within {MOST_SECONDS_BACK:.0f} s of the restart")
    # The user sees the way back on reruduz-web's own lines.
    for fmt, seconds in fault["webSaidPublishingS"].items():
        if seconds is None:
            problems.append(f"the {fmt} reruduz-web did not say it publishes again: {fault['webSaid'][fmt]}")
    return problems


def lan_problems(result):
    problems = []
    lan = result["lan"]
    for browser in lan["browsers"]:
        expected = browser["seconds"] * PACKETS_PER_SECOND
        if browser["gaps"] or browser["packets"] < 0.9 * expected:
            problems.append(f"the LAN's browser got {browser['packets']} packets of about {expected:.0f}, "
                            f"{browser['gaps']} gaps")
    for fmt, after in lan["after"].items():
        before = lan["before"][fmt]
        for counter in ("packetsLost", "packetsDroppedBeforeServer", "packetsDropped"):
            if after[counter] != before[counter]:
                problems.append(f"the {fmt} reruduz-web's {counter} went from {before[counter]} to {after[counter]}")
    return problems


def stats_problems(result):
    """Icecast's own counts against ours, steady and at the end."""
    problems = []
    for when in ("Steady", "End"):
        ours = result[f"connected{when}"]
        for server, mounts in result[f"stats{when}"].items():
            for fmt in result["settings"]["formats"]:
                mount = f"/mix.{fmt}"
                expected = ours.get(f"{server} {mount}", 0) + (1 if server == "master" else 0)
                counted = mounts.get(mount, {}).get("listeners")
                if counted != expected:
                    problems.append(f"{when.lower()}: the {server}'s stats count {counted} listeners of {mount}, "
                                    f"we had {expected} there")
            title = mounts.get("/mix.mp3", {}).get("title")
            if "mp3" in result["settings"]["formats"] and title != REGION:
                problems.append(f"{when.lower()}: the {server}'s /mix.mp3 has the title {title!r}, not {REGION!r}")
    return problems


def summary(result):
    fault, listeners = result["fault"], result["listeners"]
    lines = [f"listened {result['listenedS']} s with {listeners['count']} listeners; streams per listener "
             f"{listeners['streamsPerListener']}",
             f"after the restart: sources back in {fault['sourceBackS']} s, on the relay in {fault['relayBackS']} s; "
             f"listeners fed again in {fault['listenersFedAgainS']} s",
             f"reruduz-web said after the restart: {fault['webSaid']}",
             f"LAN: {[(b['packets'], b['gaps']) for b in result['lan']['browsers']]} (packets, gaps); "
             f"host xruns {result['hostXruns']}; pauses here {result['stalls']}"]
    lines += [f"{'ok  ' if c['ok'] else 'FAIL'} {c['what']}: {c['summary']}" for c in result["comparisons"]]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--relay", "--host-bin", "--plugin", "--work"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    missing = [tool for tool in ("/usr/bin/icecast2", "ffmpeg") if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {' and '.join(missing)} not installed")
        return 77

    out = Path(args.work) / "result.json"
    result = run_session(args, out)
    if result is None or "error" in result:
        print(f"FAIL: the session failed: {result.get('error') if result else 'no result'} (see {args.work})")
        return 1

    print(summary(result))
    problems = (audience_problems(result) + comparison_problems(result) + restart_problems(result)
                + lan_problems(result) + stats_problems(result))
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
