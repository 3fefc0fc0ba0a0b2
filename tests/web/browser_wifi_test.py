#!/usr/bin/python3
"""The page with auto latency on an emulated Wi-Fi link (wifi_page.py), in
Chromium or WebKit. Short runs that check what the page does, not how fast:
bench/wifi_latency.py measures the goals over minutes.

Cases:
  roaming  the link stalls for 1 s at 10 s and hands over what it held: the
           page counts the underrun, raises its target after a gap of about
           a second, and plays again
  busy     "busy Wi-Fi" for 40 s (1 % TCP loss, holds of 20-150 ms every
           2-5 s): the page raises its target for the gaps and dips it meets,
           and keeps playing

In both, what the page rendered is the played audio frame for frame, apart
from runs it counted, silence it counted as underruns, and frames it counted
as skipped; and where the engine has a Media Session (Chromium does), the
lock screen's player shows the stream by the plug-in's computer.

usage: browser_wifi_test.py --relay PATH --host-bin PATH --plugin PATH
           --engine ENGINE --work DIR --case CASE
"""
import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent

CASES = {
    "roaming": {"steps": "roaming", "seconds": 30},
    "busy": {"steps": "busy Wi-Fi", "seconds": 40},
}


def faults_of(case, result):
    faults = []
    timeline = result["timeline"]
    final = result["final"]
    rendering = result["rendering"]
    if final.get("state") != "listening" or not final.get("bufferMs"):
        faults.append(f"the page is not playing at the end: {final}")
    packets = [row["packets"] for row in timeline]
    if packets[-1] <= packets[len(packets) // 2]:
        faults.append("no packets arrived in the second half")
    if rendering["matched"] == 0 or rendering["altered"]:
        faults.append(f"the rendering is not the played audio: {rendering['summary']}")
    if rendering["dropped"] > final["dropped"] or rendering["repeated"] > final["repeated"]:
        faults.append(f"runs the page did not count: {rendering['summary']}; page: {final['dropped']} dropped, "
                      f"{final['repeated']} repeated")
    if rendering["jumpedOver"] > final["skipped"] + 128 * final["lost"] + rendering.get("engineJumpedOver", 0):
        faults.append(f"frames passed over that the page did not count: {rendering['summary']}; "
                      f"page skipped {final['skipped']}, lost {final['lost']}")
    if rendering["silent"] and not final["underruns"]:
        faults.append(f"silence without an underrun: {rendering['summary']}")
    # The lock screen's player: Chromium has a Media Session; where an engine
    # has one, it names the plug-in's computer.
    if final.get("mediaTitle") or result["engine"] == "chromium":
        if final.get("mediaTitle") != "Zuradero Dozo" or final.get("mediaArtist") != final.get("plugin"):
            faults.append(f"the Media Session shows {final.get('mediaTitle')!r} by {final.get('mediaArtist')!r}, "
                          f"not the stream by {final.get('plugin')!r}")
    reasons = [row["latencyReason"] for row in timeline]
    if case == "roaming":
        gaps = [int(m.group(1)) for r in reasons if (m := re.match(r"raised after a (\d+) ms gap", r or ""))]
        if final["underruns"] < 1:
            faults.append("the stall made no underrun")
        if not any(800 <= gap <= 1600 for gap in gaps):
            faults.append(f"no raise after a gap of about the stall's second: {sorted(set(gaps))}")
    if case == "busy":
        if not any(r and r.startswith("raised") for r in reasons):
            faults.append("the target was never raised on a busy link")
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--relay", "--host-bin", "--plugin", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--engine", default="chromium", choices=("chromium", "webkit"))
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    args = ap.parse_args()
    case = CASES[args.case]
    Path(args.work).mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=f"wifi-{args.case}-{args.engine}-", dir=args.work))
    out = work / "result.json"
    command = [sys.executable, str(HERE / "wifi_page.py"), "--relay", args.relay, "--host-bin", args.host_bin,
               "--plugin", args.plugin, "--engine", args.engine, "--steps", case["steps"],
               "--seconds", str(case["seconds"]), "--work", str(work), "--out", str(out)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0 or not out.exists():
        print(f"{args.case} ({args.engine}): FAIL: the session did not finish ({run.returncode})\n"
              f"{run.stdout[-3000:]}{run.stderr[-3000:]}")
        return 1
    result = json.loads(out.read_text())
    final = result["final"]
    print(f"{args.case} ({args.engine}): latency {final.get('latencyMs', 0):.0f} ms (target "
          f"{final.get('targetMs', 0):.0f} ms, {final.get('latencyReason')}), {final['underruns']} underruns, "
          f"{final['adjustments']} adjustments, {final['lost']} lost; {result['rendering']['summary']}; "
          f"host xruns {result['hostXruns']}, longest stall here {max(result['stalls'], default=0)} ms")
    faults = faults_of(args.case, result)
    if faults:
        print(f"{args.case} ({args.engine}): FAIL:\n  " + "\n  ".join(faults) + f"\n  (figures kept in {out})")
        return 1
    print(f"{args.case} ({args.engine}): ok")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
