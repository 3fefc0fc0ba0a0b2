#!/usr/bin/python3
"""One listening session of the page on an emulated Wi-Fi link, with figures.

In a network namespace of its own (tests/support/wifi_link.py), so nothing
else shares its ports: the demo host plays through the built plug-in in real
time, the relay relays, and a browser (Chromium or WebKit) opens the page
through a TCP proxy that holds the relay's traffic during the profile's
spikes and stalls and releases it in a burst, with the profile's loss on the
proxy's segments to the browser (real TCP retransmissions). The page runs
with auto latency and records what it renders.

It writes one JSON file: the page's figures twice a second (latency, target,
underruns, adjustments, why the target last changed), the hold windows the
link applied, this machine's stalls and the host's xruns, whether the
rendering is the played audio apart from counted runs, underruns and
losses, and the end-to-end latency (the host's block written into the plug-in
to that frame heard from the page, by the output's timestamps), median and
99th percentile.

usage: wifi_page.py --relay PATH --host-bin PATH --plugin PATH --engine ENGINE
           --steps "busy Wi-Fi:60,clean LAN" --seconds N [--seed N]
           [--stall-at S] --work DIR --out FILE.json
"""
import argparse
import base64
import faulthandler
import itertools
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE.parents[1] / "tools" / "web"))
from browser_engines import free_port, open_browser, x_display  # noqa: E402
from browser_listener_test import Process, StallWatch, engine_clock_ran_on  # noqa: E402
from rendered_check import _frame_keys, compare, read_float_wav  # noqa: E402
import wifi_link  # noqa: E402

SAMPLE_SECONDS = 0.5
STATS_KEYS = ("state", "latencyMs", "targetMs", "bufferMs", "outputLatencyMs", "latencyReason", "underruns",
              "adjustments", "dropped", "repeated", "skipped", "lost", "packets", "player", "plugin",
              "mediaTitle", "mediaArtist", "audioSession")


def parse_steps(text):
    """"busy Wi-Fi:60,clean LAN" -> [("busy Wi-Fi", 60.0), ("clean LAN", None)]."""
    steps = []
    for part in text.split(","):
        name, _, seconds = part.partition(":")
        steps.append((name.strip(), float(seconds) if seconds else None))
    return steps


def heard_by_output_stamps(timing):
    """When context frame N is heard, by the output's timestamp (ms since
    the epoch), or None where the engine's stamps are not on the page's clock."""
    if timing["performanceTime"] <= 0 or abs(timing["performanceTime"] - timing["now"]) > 5000:
        return None
    return lambda frame: (timing["timeOrigin"] + timing["performanceTime"]
                          + (frame / timing["rate"] - timing["contextTime"]) * 1000.0)


def heard_by_context_clock(timing):
    """When context frame N is heard, by the context's clock read beside the
    page's, plus the output latency the context states."""
    if timing.get("currentTime", -1) < 0:
        return None
    output_ms = (timing["baseLatency"] + timing["outputLatency"]) * 1000.0
    return lambda frame: (timing["timeOrigin"] + timing["now"]
                          + (frame / timing["rate"] - timing["currentTime"]) * 1000.0 + output_ms)


def end_to_end_ms(played, rendered, timing, block_times, rate, heard_at):
    """Latency of every 480th rendered frame that is a played frame: when it
    was heard (heard_at(context frame), ms since the epoch) less when its
    block went into the plug-in."""
    if timing["startFrame"] < 0 or heard_at is None or not block_times:
        return []
    played_index = {}
    for index, key in enumerate(_frame_keys(played)):
        played_index.setdefault(key, index)
    frames = sorted(block_times)
    starts = np.array(frames)
    stamps = np.array([block_times[f] for f in frames], dtype=np.float64) / 1000.0
    keys = _frame_keys(rendered)
    silent = np.all(rendered.view(np.uint32) == 0, axis=1)
    latencies = []
    for j in range(0, len(rendered), 480):
        p = played_index.get(keys[j])
        if p is None or silent[j]:
            continue
        block = int(np.searchsorted(starts, p, side="right")) - 1
        if block < 0:
            continue
        written = stamps[block] + (p - starts[block]) * 1000.0 / rate
        latencies.append(heard_at(timing["startFrame"] + j) - written)
    return latencies


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else None


def wait_for_page_hook(driver):
    """A navigation may be answered before the page's module ran (seen in
    WebKit), the more so while the link holds the page's files."""
    deadline = time.monotonic() + 20
    while not driver.execute_script("return typeof window.reruduz === 'object'"):
        if time.monotonic() > deadline:
            raise RuntimeError("the page's scripts did not run within 20 s")
        time.sleep(0.05)


def inside(args):
    """Runs in the namespace: everything of one session, then the figures."""
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # where it is, when asked
    work = Path(args.work)
    (work / "home").mkdir(parents=True, exist_ok=True)
    relay_port, proxy_port = free_port(), free_port()
    steps = parse_steps(args.steps)
    link = wifi_link.Link(steps, args.seed, tcp=[(proxy_port, relay_port)], loss_tcp_port=proxy_port,
                          stall_at=args.stall_at)
    processes, browser = [], None
    watch = StallWatch()
    result = {"engine": args.engine, "steps": args.steps, "seed": args.seed, "seconds": args.seconds}
    try:
        relay = Process("relay", [args.relay, "--host", "127.0.0.1", "--from", "127.0.0.3", "--bind", "127.0.0.1",
                                  "--port", str(relay_port), "--allow-host", f"127.0.0.1:{proxy_port}",
                                  "--no-advertise", "--no-qr", "--quiet"])
        processes.append(relay)
        played, times = work / "played.wav", work / "block-times.csv"
        host = Process("host", [args.host_bin, "--plugin", args.plugin, "--seconds", str(args.seconds + 15),
                                "--played", str(played), "--block-times", str(times), "--catch-up"],
                       # JUCE's message loop opens a display, :0 when none is named.
                       env=dict(os.environ, HOME=str(work / "home"), DISPLAY=x_display()))
        processes.append(host)
        host.wait_for(r"^host: loaded", 60)
        link.start()
        wall_t0 = time.time() - (time.monotonic() - link.t0)

        browser = open_browser(args.engine)
        driver = browser.driver
        driver.set_script_timeout(30)
        driver.get(f"http://127.0.0.1:{proxy_port}/?capture=1&latency=auto")
        browser.loaded()
        wait_for_page_hook(driver)
        from selenium.webdriver.common.by import By
        driver.find_element(By.ID, "listen").click()

        timeline, started = [], time.monotonic()
        while time.monotonic() - started < args.seconds:
            stats = driver.execute_script("return window.reruduz.stats()")
            row = {"t": round(time.time() - wall_t0, 2)}
            row.update({key: stats.get(key) for key in STATS_KEYS})
            timeline.append(row)
            time.sleep(SAMPLE_SECONDS)
        result["timeline"] = timeline
        windows = wifi_link.link_windows(steps, args.seed, args.stall_at)  # endless for an endless profile
        result["holds"] = [[round(start, 3), round(hold, 3)]
                           for start, hold in itertools.takewhile(lambda w: w[0] < args.seconds, windows)]
        result["link"] = link.stats()

        frames = driver.execute_script("return window.reruduz.captureFrames()")
        timing = driver.execute_script("return window.reruduz.captureTiming()")
        clock_jumps = driver.execute_script("return window.reruduz.captureClockJumps()")
        # Counted after the capture's end, so they cover all it holds: the
        # player tells its counts every 100 ms.
        time.sleep(0.3)
        final = driver.execute_script("return window.reruduz.stats()")
        result["final"] = {key: final.get(key) for key in STATS_KEYS}
        chunks = []
        for start in range(0, frames, 65536):
            text = driver.execute_script("return window.reruduz.captureChunk(arguments[0], arguments[1])",
                                         start, min(65536, frames - start))
            chunks.append(base64.b64decode(text))
        rendered = np.frombuffer(b"".join(chunks), dtype="<f4").reshape(-1, 2)
        result["console"] = browser.console()[-10:]
        browser.close()
        browser = None

        try:
            _, match = host.wait_for(r"played (\d+) blocks \((\d+) xruns\)", args.seconds + 60)
        except Exception as error:
            raise RuntimeError(f"{error}\n{host.output()}\n{relay.output()}") from None
        result["hostXruns"] = int(match.group(2))
        played_frames, rate = read_float_wav(played)
        block_times = {}
        for line in times.read_text().splitlines()[1:]:
            frame, micros = line.split(",")
            block_times[int(frame)] = int(micros)
        comparison = compare(played_frames, rendered)
        result["rendering"] = {
            "summary": comparison.summary(), "matched": comparison.matched, "altered": comparison.altered,
            "jumps": comparison.jumps, "jumpedOver": comparison.jumped_over, "silent": comparison.silent,
            "runs": comparison.runs, "dropped": comparison.dropped, "repeated": comparison.repeated,
            # Frames the engine's clock ran on over without rendering them.
            "engineJumpedOver": engine_clock_ran_on(clock_jumps),
        }
        # Two clocks for when a frame is heard: the output's timestamps (the
        # measure), and the context's clock with its stated output latency
        # (for an engine whose timestamps are off the page's clock).
        for key, heard_at in (("endToEndMs", heard_by_output_stamps(timing)),
                              ("endToEndByContextClockMs", heard_by_context_clock(timing))):
            latencies = end_to_end_ms(played_frames, rendered, timing, block_times, rate, heard_at)
            result[key] = {"median": statistics.median(latencies) if latencies else None,
                           "p99": percentile(latencies, 0.99), "samples": len(latencies)}
        result["timing"] = timing
        result["stalls"] = [round(ms) for _, ms in watch.stalls]
    finally:
        watch.running = False
        if browser:
            browser.close()
        link.stop()
        for process in processes:
            process.stop()
    Path(args.out).write_text(json.dumps(result, indent=1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--relay", "--host-bin", "--plugin", "--work", "--out"):
        ap.add_argument(name, required=True)
    ap.add_argument("--engine", default="chromium", choices=("chromium", "webkit"))
    ap.add_argument("--steps", default="clean LAN")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--stall-at", type=float, default=10.0)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    return wifi_link.run_in_own_namespace(Path(__file__).resolve(), sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
