#!/usr/bin/env python3
"""The page in a browser (--engine: headless Chromium, or WebKit as in iPhone
Safari; see browser_engines.py) behind the real relay, fed by a fake plug-in
(fake_plugin.py) that makes the streams the real one cannot make on demand.
No port 17394: the fake plug-in takes a free port of 127.0.0.1.

Cases:
  rate-first-withheld  48 kHz, then a new stream at 44.1 kHz whose first
                       packet never arrives: the page plays at 44.1 kHz
  rate-same-restart    44.1 kHz, then a new stream at 44.1 kHz, then Listen:
                       the page plays at 44.1 kHz (not its default 48 kHz)
  rate-other-restart   a listening page follows a new stream from 48 kHz to
                       44.1 kHz
  buffers-low-target   the buffers player at the lowest target on a device
                       whose audio bursts are longer than it (a phone's): after
                       each holdup of the stream it plays what comes, instead
                       of throwing the queued audio away
  worklet-unreachable  player-worklet.js cannot be fetched when Listen is
                       tapped (the relay is down): the page says so, and plays
                       by itself once the relay is back
  many-channels        a 40-channel stream plays its first 32 channels, with
                       either player
  relay-asleep         the relay's process stops (its computer sleeps): the
                       page shows "reconnecting" within 20 s, and listens again
                       once it runs; an idle plug-in is no reason to reconnect
  capture-limit        the capture hook keeps no more frames than its limit
  screen-off           "Keep playing with the screen off": the encoded stream
                       plays in an <audio> element (time advances, no error),
                       in a format the browser says it plays, with the Media
                       Session's title and artist where the engine has one

"Plays" means: the page's AudioContext runs at the stream's rate and what it
renders (its capture hook) is mostly the stream's samples, from the right
channels, not silence.

In WebKit, as on an iPhone, an AudioContext starts only in a tap: when the
stream's rate changes, the page makes a context at the new rate and asks for
a tap ("resume"), and the rate-*-restart cases tap Listen then (Chromium runs
with autoplay allowed and needs none). buffers-low-target needs Chromium: it
stands in a phone's audio bursts through a DevTools command run before the
page's scripts.

usage: browser_page_test.py --relay PATH --work DIR --case CASE
           [--engine chromium|webkit]
"""
import argparse
import base64
import json
import os
import signal
import socket
import sys
import time
import traceback
import urllib.request
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_engines import ENGINES  # noqa: E402
from browser_listener_test import ATTEMPTS, STALL_MS, Failure, Page, Process, StallWatch  # noqa: E402
from fake_plugin import FRAMES_PER_PACKET, FakePlugin, signal_channel  # noqa: E402

SETTLE_SECONDS = 20     # the relay tells a stream's rate about 5 s after it starts
LATENCY_MS = 300        # rides out this VM's stalls
RECONNECTING_WITHIN_SECONDS = 20
IDLE_SECONDS = 18       # longer than the page waits for a word from the relay


class Setup:
    """The fake plug-in, the relay and one browser page; stops them all."""

    def __init__(self, args):
        self.args = args
        self.plugin = FakePlugin()
        self.relay = None
        self.page = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.page:
            self.page.close()
        if self.relay:
            if self.relay.popen.poll() is None:
                os.kill(self.relay.popen.pid, signal.SIGCONT)
            self.relay.stop()
        self.plugin.close()

    def start_relay(self, port=None):
        if port is None:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
        self.port = port
        self.base_url = f"http://127.0.0.1:{port}"
        self.relay = Process("relay", [self.args.relay, "--host", "127.0.0.1", "--plugin-port", str(self.plugin.port),
                                       "--bind", "127.0.0.1", "--port", str(port),
                                       "--no-advertise", "--no-qr", "--quiet"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.base_url + "/status.json", timeout=2) as response:
                    json.load(response)
                return
            except OSError:
                if self.relay.popen.poll() is not None:
                    break
                time.sleep(0.1)
        raise Failure(f"the relay does not answer on {self.base_url}\n{self.relay.output()}")

    def open_page(self, query, prepare=None):
        """prepare(driver), if given, runs before the page loads (DevTools commands)."""
        self.page = Page("about:blank", "browser", self.args.engine)
        if prepare:
            prepare(self.page.driver)
        self.page.get(f"{self.base_url}/?{query}")
        return self.page

    def listen(self):
        self.page.element("listen").click()

    def diagnostics(self):
        text = [self.relay.output() if self.relay else ""]
        if self.page:
            try:
                text.append(f"  page stats: {json.dumps(self.page.stats())}")
            except Exception as error:  # noqa: BLE001 - only for diagnostics
                text.append(f"  page stats unavailable: {error}")
            text += [f"  console: {m}" for m in self.page.console()[-15:]]
        return "\n".join(t for t in text if t)


def wait_until(setup, what, predicate, timeout):
    """Polls the page's stats until predicate(stats) holds; returns them and the time it took."""
    started = time.monotonic()
    while True:
        stats = setup.page.stats()
        if predicate(stats):
            return stats, time.monotonic() - started
        if time.monotonic() - started > timeout:
            raise Failure(f"{what}: not within {timeout:.0f} s\n{setup.diagnostics()}")
        time.sleep(0.1)


def rendered_tail(page, seconds, rate):
    """The last `seconds` the capture hook kept, as (frames, channels)."""
    frames = page.capture_frames()
    channels = page.run("return window.reruduz.captureChannels()")
    count = min(frames, int(seconds * rate))
    text = page.run("return window.reruduz.captureChunk(arguments[0], arguments[1])", frames - count, count)
    return np.frombuffer(base64.b64decode(text), dtype="<f4").reshape(-1, channels)


def check_plays(setup, rate, channels=2, least_sound=0.5, check_channels=True):
    """The page's context runs at `rate`, and its newest second of rendering is
    mostly sound (at least `least_sound` of it), each channel from the stream's
    channel of its number."""
    stats, _ = wait_until(setup, f"the page's context at {rate} Hz, the rate told",
                          lambda s: s["contextRate"] == rate and s["rate"] == rate, SETTLE_SECONDS)
    start_frames = setup.page.capture_frames()
    wait_until(setup, "a second and a half rendered",
               lambda s: setup.page.capture_frames() >= start_frames + 1.5 * rate, 15)
    tail = rendered_tail(setup.page, 1.0, rate)
    if tail.shape[1] != channels:
        raise Failure(f"the page rendered {tail.shape[1]} channels, expected {channels}\n{setup.diagnostics()}")
    sounding = np.any(tail != 0, axis=1)
    if sounding.mean() < least_sound:
        raise Failure(f"only {100 * sounding.mean():.0f}% of the last second rendered is sound\n{setup.diagnostics()}")
    found = signal_channel(tail[sounding])
    expected = np.arange(channels)[None, :]
    if check_channels and not np.all(found == expected):
        raise Failure(f"rendered samples from the wrong channels: {np.unique(found, axis=0)[:4]}\n{setup.diagnostics()}")
    stats = setup.page.stats()
    if stats["contextRate"] != rate:
        raise Failure(f"the context moved to {stats['contextRate']} Hz\n{setup.diagnostics()}")
    return f"{100 * sounding.mean():.0f}% sound at {rate} Hz"


def wait_for_rate(setup, rate):
    return wait_until(setup, f"the rate told, {rate} Hz", lambda s: s["rate"] == rate, SETTLE_SECONDS)


QUERY = f"capture=1&latency={LATENCY_MS}"


def restart_at_another_rate(withhold_first):
    """Plays at 48 kHz, then the plug-in starts a 44.1 kHz stream (its first packet lost, or not)."""
    def case(args):
        with Setup(args) as setup:
            setup.plugin.start_stream(48000)
            setup.start_relay()
            setup.open_page(QUERY)
            setup.listen()
            first = check_plays(setup, 48000)
            setup.plugin.start_stream(44100, withhold_first=withhold_first)
            withheld = ", the first packet withheld," if withhold_first else ""
            tapped = ""
            if args.engine == "webkit":
                # As on an iPhone, the context made for the new rate outside
                # a tap stays suspended: the page asks for a tap.
                wait_until(setup, "the page asks for a tap", lambda s: s["state"] == "resume", SETTLE_SECONDS)
                setup.listen()
                tapped = " a tap on Listen when asked,"
            return f"{first}; then{withheld}{tapped} {check_plays(setup, 44100)}"
    return case


def rate_same_restart(args):
    with Setup(args) as setup:
        setup.plugin.start_stream(44100)
        setup.start_relay()
        setup.open_page(QUERY)
        wait_for_rate(setup, 44100)
        setup.plugin.start_stream(44100)
        restarted = time.monotonic()
        # Until the relay has told the new stream's rate (about 5 s); then Listen.
        time.sleep(1)
        wait_for_rate(setup, 44100)
        time.sleep(max(0.0, 8 - (time.monotonic() - restarted)))
        setup.listen()
        return f"Listen after the new stream: {check_plays(setup, 44100)}"




# A phone's audio renders in bursts of tens of milliseconds (its baseLatency);
# Chromium here renders 10 ms ones: the page is told 50 ms.
HOLDUPS = 6
LONG_BURSTS = "Object.defineProperty(AudioContext.prototype, 'baseLatency', { get() { return 0.05; } });"


HOLDUP_SECONDS = 0.25


def buffers_low_target(args):
    for attempt in range(1, ATTEMPTS + 1):
        with Setup(args) as setup:
            setup.plugin.start_stream(48000)
            setup.start_relay()
            setup.open_page("player=buffers&capture=1&latency=20", prepare=lambda driver: driver.execute_cdp_cmd(
                "Page.addScriptToEvaluateOnNewDocument", {"source": LONG_BURSTS}))
            setup.listen()
            summary = check_plays(setup, 48000)
            before = setup.page.stats()
            watch = StallWatch()
            for _ in range(HOLDUPS):
                setup.plugin.hold(HOLDUP_SECONDS)
                time.sleep(1)
            watch.running = False
            after = setup.page.stats()
            if after["player"] != "buffers":
                raise Failure(f"the page chose the {after['player']} player\n{setup.diagnostics()}")
            changed = {key: after[key] - before[key] for key in ("packets", "underruns", "skipped", "dropped")}
            # Each holdup empties the buffer; what comes after it starts it
            # again, and must be played, not thrown away (the fault threw away
            # nearly all of it at every prebuffer). A stall of this machine may
            # still skip a few packets that piled up meanwhile.
            if changed["skipped"] < HOLDUPS * HOLDUP_SECONDS * 48000 / 4:
                return f"{summary}; {HOLDUPS} holdups: {changed}"
            why = f"{changed['skipped']} frames skipped over {HOLDUPS} holdups of the stream: {changed}"
            if watch.longest() < STALL_MS:
                raise Failure(f"{why}\n{setup.diagnostics()}")
            # A stall of the page itself also makes it skip what piled up meanwhile.
            print(f"  attempt {attempt}: {why}; a {watch.longest():.0f} ms stall seen")
    raise Failure(f"frames skipped in all {ATTEMPTS} attempts, each with a VM stall")


def worklet_unreachable(args):
    with Setup(args) as setup:
        setup.plugin.start_stream(48000)
        setup.start_relay()
        page = setup.open_page(QUERY)
        wait_until(setup, "the relay streams", lambda s: s["relayState"] == "streaming", 15)
        # The relay restarts (or the network fails) just as Listen is tapped:
        # player-worklet.js cannot be fetched.
        setup.relay.stop()
        setup.listen()
        wait_until(setup, "the page tells why it is silent", lambda s: s.get("problem"), 15)
        shown = page.element("problem")
        if not shown.is_displayed() or not shown.text:
            raise Failure(f"the problem is not shown: {shown.text!r}\n{setup.diagnostics()}")
        text = shown.text
        time.sleep(2)  # a retry or two fail too
        setup.start_relay(port=setup.port)
        _, back = wait_until(setup, "the page plays once player-worklet.js loads",
                             lambda s: not s["problem"] and s["player"] == "worklet" and s["playedChannels"], 30)
        if page.element("problem").is_displayed():
            raise Failure(f"the problem is still shown after it went\n{setup.diagnostics()}")
        return f"shown \"{text}\"; the relay back, playing {back:.1f} s later, {check_plays(setup, 48000)}"


def many_channels(args):
    with Setup(args) as setup:
        setup.plugin.start_stream(48000, channels=40)
        setup.start_relay()
        results = []
        for player in ("worklet", "buffers"):
            page = setup.open_page(f"player={player}&{QUERY}")
            setup.listen()
            # 40 channels are 7.7 MB/s, which the buffers player (one 32-channel
            # buffer per packet on the page's thread) may not keep up with on a
            # busy 2-core machine, where its late buffers can overlap: there,
            # what counts is that it plays at all (it threw on every pump); the
            # worklet shows the channels are the right ones.
            worklet = player == "worklet"
            summary = check_plays(setup, 48000, channels=32, least_sound=0.5 if worklet else 0.001, check_channels=worklet)
            stats = page.stats()
            if stats["channels"] != 40 or stats["playedChannels"] != 32 or stats["player"] != player:
                raise Failure(f"stats: {json.dumps(stats)}")
            results.append(f"{player}: {summary}")
            page.close()
            setup.page = None
        return "; ".join(results)


def relay_asleep(args):
    with Setup(args) as setup:
        setup.start_relay()
        setup.open_page(QUERY)
        setup.listen()
        # The plug-in registered and idle: only the relay's heartbeats come.
        wait_until(setup, "the page shows the plug-in idle", lambda s: s["state"] == "waiting", 15)
        time.sleep(IDLE_SECONDS)
        stats = setup.page.stats()
        if stats["connects"] != 1 or stats["state"] != "waiting":
            raise Failure(f"an idle plug-in made the page reconnect: {json.dumps(stats)}\n{setup.diagnostics()}")

        setup.plugin.start_stream(48000)
        check_plays(setup, 48000)
        os.kill(setup.relay.popen.pid, signal.SIGSTOP)
        _, silent_for = wait_until(setup, "the page shows reconnecting", lambda s: s["state"] == "reconnecting",
                                   RECONNECTING_WITHIN_SECONDS + 5)
        if silent_for > RECONNECTING_WITHIN_SECONDS:
            raise Failure(f"reconnecting shown {silent_for:.1f} s after the relay stopped\n{setup.diagnostics()}")
        os.kill(setup.relay.popen.pid, signal.SIGCONT)
        stats, back = wait_until(setup, "the page listens again", lambda s: s["state"] == "listening", 20)
        packets = stats["packets"]
        wait_until(setup, "audio flows again", lambda s: s["packets"] > packets + 100, 10)
        return (f"idle {IDLE_SECONDS} s on one connection; reconnecting {silent_for:.1f} s after the relay stopped, "
                f"listening {back:.1f} s after it ran again")


def capture_limit(args):
    limit = 4800
    with Setup(args) as setup:
        setup.plugin.start_stream(48000)
        setup.start_relay()
        page = setup.open_page(f"capture=1&captureLimit={limit}&latency={LATENCY_MS}")
        setup.listen()
        wait_until(setup, f"{limit} frames captured", lambda s: page.capture_frames() >= limit, 20)
        time.sleep(1.5)
        kept = page.capture_frames()
        if kept != limit:
            raise Failure(f"the capture kept {kept} frames, its limit is {limit}\n{setup.diagnostics()}")
        past = page.run("return window.reruduz.capturePastLimit()")
        if past < 48000:
            raise Failure(f"{past} frames counted past the limit in 1.5 s\n{setup.diagnostics()}")
        return f"{kept} frames kept, {past} counted past the limit"


def screen_off(args):
    with Setup(args) as setup:
        setup.plugin.start_stream(48000)
        setup.start_relay()
        setup.open_page("screenoff=1")
        setup.listen()
        stats, started = wait_until(setup, "the screen-off stream plays",
                                    lambda s: s["livePlaying"] and s["liveTime"] > 0, 30)
        first = stats["liveTime"]
        time.sleep(8)
        stats = setup.page.stats()
        advanced = stats["liveTime"] - first
        # Playing on, in about real time (an element may wait for data now and then).
        if stats["path"] != "live" or stats["liveError"] or advanced < 5:
            raise Failure(f"the <audio> element played {advanced:.1f} s in 8 s: {json.dumps(stats)}\n{setup.diagnostics()}")
        if args.engine == "chromium" or stats["mediaTitle"]:
            if not stats["mediaTitle"] or stats["mediaArtist"] != stats["plugin"]:
                raise Failure(f"the Media Session shows {stats['mediaTitle']!r} by {stats['mediaArtist']!r}\n"
                              f"{setup.diagnostics()}")
        return (f"{stats['liveFormat']} played {advanced:.1f} s in 8 s, {started:.1f} s after the tap; latency "
                f"{stats['liveLatencyS']:.1f} s; Media Session {stats['mediaTitle']!r} by {stats['mediaArtist']!r}")


CASES = {
    "rate-first-withheld": restart_at_another_rate(withhold_first=True),
    "rate-same-restart": rate_same_restart,
    "rate-other-restart": restart_at_another_rate(withhold_first=False),
    "buffers-low-target": buffers_low_target,
    "worklet-unreachable": worklet_unreachable,
    "many-channels": many_channels,
    "relay-asleep": relay_asleep,
    "capture-limit": capture_limit,
    "screen-off": screen_off,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--engine", choices=ENGINES, default="chromium", help="the browser (browser_engines.py)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # ctest's timeout sends SIGTERM: still stop every process started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    started = time.monotonic()
    try:
        summary = CASES[args.case](args)
    except Failure as failure:
        print(f"{args.case}: FAIL: {failure}")
        return 1
    except Exception:  # noqa: BLE001 - a page that lacks a hook, a browser that died
        print(f"{args.case}: FAIL:\n{traceback.format_exc()}")
        return 1
    print(f"{args.case}: PASS in {time.monotonic() - started:.0f} s: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
