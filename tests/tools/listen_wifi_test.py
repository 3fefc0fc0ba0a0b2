#!/usr/bin/python3
"""reruduz-listen --play on bad Wi-Fi (5 % loss, spikes up to 300 ms), short.

One session of listen_wifi.py, then what a listener must hear:
- every lost packet is played as silence in its place, counted (a packet
  lost before playback began has no place yet);
- the target rose for the spikes, within the tuner's bounds;
- once settled (after the first 20 s) no underrun, apart from those that
  follow a stall of this machine (the host's xruns, or a pause seen here).

usage: listen_wifi_test.py --listen-bin PATH --host-bin PATH --plugin PATH --work DIR
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SECONDS = 45
SETTLED_AFTER = 20
FRAMES_PER_PACKET = 128


def main():
    ap = argparse.ArgumentParser()
    for name in ("--listen-bin", "--host-bin", "--plugin", "--work"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    out = work / "result.json"
    out.unlink(missing_ok=True)
    run = subprocess.run([sys.executable, str(HERE / "listen_wifi.py"), "--listen-bin", args.listen_bin,
                          "--host-bin", args.host_bin, "--plugin", args.plugin, "--steps", "bad Wi-Fi",
                          "--seconds", str(SECONDS), "--work", str(work), "--out", str(out)])
    if run.returncode != 0 or not out.exists():
        print("the session failed")
        return 1

    result = json.loads(out.read_text())
    summary = result["listener"]
    problems = []
    expected_packets = SECONDS * 48000 / FRAMES_PER_PACKET
    if summary["packets"] < 0.7 * expected_packets:
        problems.append(f"only {summary['packets']} packets arrived of about {expected_packets:.0f}")
    if summary["lost"] < 0.02 * summary["packets"]:
        problems.append(f"the link's loss did not show: {summary['lost']} lost of {summary['packets']}")
    lost_frames = summary["lost"] * FRAMES_PER_PACKET
    if not 0.9 * lost_frames <= summary["lossSilenceFrames"] <= lost_frames:
        problems.append(f"{summary['lossSilenceFrames']} frames of silence played for {lost_frames} lost frames")
    if not 60 < summary["targetMs"] <= 2000:
        problems.append(f"the target is {summary['targetMs']:.0f} ms after spikes of up to 300 ms")

    # A stall of this machine holds the plug-in's host and the listener alike:
    # an underrun within a second of one is this machine's, not the link's.
    machine_stalls = result["hostXruns"] + len([ms for ms in result["stalls"] if ms >= 100])
    late = [t for t in summary["underrunTimes"] if t >= SETTLED_AFTER]
    if len(late) > machine_stalls:
        problems.append(f"underruns after settling at {late} s, with {machine_stalls} stalls of this machine")

    print(f"packets {summary['packets']}, lost {summary['lost']}, silence for them {summary['lossSilenceFrames']} "
          f"frames; underruns at {summary['underrunTimes']} s; target {summary['targetMs']:.0f} ms "
          f"(changes {summary['targetChanges']}); runs {summary['adjustments']}; host xruns {result['hostXruns']}; "
          f"pauses here {result['stalls']}")
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
