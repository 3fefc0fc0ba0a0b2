#!/usr/bin/env python3
"""End-to-end test of the web listener: the demo host plays a known signal
through the real plug-in in real time, reruduz-web relays it, and a browser
(--engine: headless Chromium, or WebKit as in iPhone Safari; see
browser_engines.py) plays it through the page, which records what it renders.

Cases:
  bitexact-worklet  the AudioWorklet player renders exactly the played frames
  bitexact-buffers  the same for the scheduled-buffer player
  two-browsers      two browsers at once, one of each player, both
                    bit-exact, and the relay's /status.json lists both names
  region            a region name written by the host shows on the page
                    within 2 s
  plain-http        the page opened by a name that is not potentially
                    trustworthy (as a phone opens the relay's LAN address):
                    it chooses the scheduled-buffer player by itself (no
                    AudioWorklet there) and plays bit-exact; the page's own
                    capture hook is an AudioWorklet too, so a recorder that
                    the test puts in the page (capture_tap.js) records it

"Bit-exact" means: after the first sounding frame, every rendered frame is the
next played frame, apart from single frames dropped or repeated to follow the
clock (which the page must have counted), and no underrun after the start.

A VM stall longer than the page's buffer makes an underrun that no player can
avoid; an attempt whose only fault is underruns while the host or this script
saw such a stall is tried again, up to three attempts. The host catches up
after its own stalls (--catch-up), so they delay the stream but never shorten
it.

The page runs with a 300 ms buffer by default (--latency): this VM stalls for
30-180 ms several times a minute. Each attempt works in a folder of its own
under --work, kept with the played and rendered audio when it fails.

Every case runs in both engines. In WebKit, as on an iPhone, the page's
AudioContext starts only in a tap: the tests click Listen through WebDriver,
which counts as one (Chromium runs with autoplay allowed). ctest runs
two-browsers in Chromium only: two WebKit browsers (a UI, a web and a network
process each) beside the real-time host overload this 2-core machine, and the
host's stalls then cost the stream frames that no page can see.

In plain-http, Chromium's ScriptProcessorNode skips the recorder for a render
quantum at most of its block boundaries (the page's thread holds its buffers
then): the recorder's clock tells where, and those frames are taken as played
(fill_recorder_gaps). WebKit's loses none.

usage: browser_listener_test.py --relay PATH --host-bin PATH --plugin PATH
           --work DIR --case CASE [--no-lock] [--latency MS]
           [--engine chromium|webkit]
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "web"))
from rendered_check import compare, read_float_wav  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_engines import ENGINES, LAN_NAME, open_browser  # noqa: E402

PORT_LOCK = "/tmp/reruduz-udp17394.lock"
RELAY_FROM = "127.0.0.3"
RATE = 48000
FRAMES_PER_PACKET = 128
CAPTURE_SECONDS = 15
REGION_AT_SECONDS = 5
REGION_NAME = "Verse 1"
REGION_DEADLINE_SECONDS = 2.0
STALL_MS = 30
# A stall of the sender longer than the buffer is an underrun no player can
# avoid: the checks run with a buffer that rides out this VM's stalls
# (--latency auto tries the page's default).
DEFAULT_LATENCY_MS = 300
ATTEMPTS = 3
CAPTURE_TAP = (Path(__file__).resolve().parent / "capture_tap.js").read_text()


class Failure(Exception):
    pass


class Inconclusive(Exception):
    """Underruns that a VM stall explains."""


class Process:
    """A child in its own process group, its output lines kept with their times."""

    def __init__(self, name, command, env=None):
        self.name = name
        self.lines = []
        self.popen = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, text=True, errors="replace",
                                      start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.popen.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for stamp, line in self.lines:
                match = re.search(pattern, line)
                if match:
                    return stamp, match
            if self.popen.poll() is not None:
                time.sleep(0.1)  # the reader may still be catching up
                if not any(re.search(pattern, line) for _, line in self.lines):
                    raise Failure(f"{self.name} exited ({self.popen.returncode}) before printing /{pattern}/")
            time.sleep(0.05)
        raise Failure(f"{self.name} did not print /{pattern}/ within {timeout:.0f} s")

    def output(self, last=25):
        return "\n".join(f"  {self.name}: {line}" for _, line in self.lines[-last:])

    def stop(self):
        if self.popen.poll() is None:
            os.killpg(self.popen.pid, signal.SIGTERM)
            try:
                self.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.popen.pid, signal.SIGKILL)
                self.popen.wait()


class StallWatch:
    """Notices when this process was not scheduled for a while: the VM stalled."""

    def __init__(self):
        self.stalls = []  # (monotonic time, milliseconds)
        self.running = True
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        last = time.monotonic()
        while self.running:
            time.sleep(0.005)
            now = time.monotonic()
            if (now - last) * 1000 >= STALL_MS:
                self.stalls.append((now, (now - last) * 1000))
            last = now

    def longest(self):
        return max((ms for _, ms in self.stalls), default=0)


class Page:
    """One browser showing the page."""

    def __init__(self, url, label, engine="chromium", lan=False):
        self.label = label
        self.timeline = []  # the page's figures, once a second
        self.hook = "window.reruduz"  # where the capture calls are
        self.browser = open_browser(engine, lan)
        self.driver = self.browser.driver
        try:
            self.driver.set_script_timeout(20)
            self.get(url)
        except BaseException:
            self.close()
            raise

    def get(self, url):
        self.driver.get(url)
        self.browser.loaded()
        if url.startswith("http"):
            self.wait_for_hook()

    def wait_for_hook(self):
        """A navigation may be answered before the page's module ran (seen in WebKit)."""
        deadline = time.monotonic() + 10
        while not self.run("return typeof window.reruduz === 'object'"):
            if time.monotonic() > deadline:
                raise Failure(f"the page's scripts did not run: {self.console()}")
            time.sleep(0.05)

    def install_tap(self):
        """Records through capture_tap.js instead of the page's hook; before Listen."""
        self.run(CAPTURE_TAP)
        self.hook = "window.reruduzTap"

    def element(self, element_id):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.ID, element_id)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def stats(self):
        return self.run("return window.reruduz.stats()")

    def capture_frames(self):
        return self.run(f"return {self.hook}.captureFrames()")

    def clock_jumps(self):
        """Where the engine's clock ran on without rendering, as the page's own tap saw it."""
        return self.run("return window.reruduz.captureClockJumps()") if self.hook == "window.reruduz" else []

    def capture(self, channels=2):
        frames = self.capture_frames()
        parts = []
        for start in range(0, frames, 65536):
            text = self.run(f"return {self.hook}.captureChunk(arguments[0], arguments[1])", start,
                            min(65536, frames - start))
            parts.append(base64.b64decode(text))
        return np.frombuffer(b"".join(parts), dtype="<f4").reshape(-1, channels)

    def console(self):
        try:
            return self.browser.console()
        except Exception:  # noqa: BLE001 - only for diagnostics
            return []

    def close(self):
        try:
            self.browser.close()
        except Exception:  # noqa: BLE001 - the browser may be gone already
            pass


class Run:
    """The relay, the demo host and the browsers of one attempt; stops them all."""

    def __init__(self, args, host_seconds, regions=(), lan=False):
        self.args = args
        self.lan = lan  # the pages open the relay by LAN_NAME, not a trustworthy address
        self.work = Path(tempfile.mkdtemp(prefix="attempt-", dir=args.work))
        self.played = self.work / "played.wav"
        self.home = self.work / "home"
        self.home.mkdir()
        self.pages = []
        self.relay = self.host = None
        self.host_seconds = host_seconds
        self.regions = regions

    def __enter__(self):
        self.watch = StallWatch()
        return self

    def __exit__(self, exc_type, *_):
        self.watch.running = False
        for page in self.pages:
            page.close()
        for process in (self.host, self.relay):
            if process:
                process.stop()
        if exc_type is None:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_relay(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.base_url = f"http://127.0.0.1:{port}"
        self.page_url = f"http://{LAN_NAME}:{port}" if self.lan else self.base_url
        # Its own address toward the plug-in, which tells listeners apart by address.
        command = [self.args.relay, "--host", "127.0.0.1", "--from", RELAY_FROM, "--bind", "127.0.0.1",
                   "--port", str(port), "--no-advertise", "--no-qr", "--quiet"]
        if self.lan:
            command += ["--allow-host", LAN_NAME]
        self.relay = Process("relay", command)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                self.status()
                return
            except OSError:
                if self.relay.popen.poll() is not None:
                    break
                time.sleep(0.1)
        raise Failure(f"the relay does not answer on {self.base_url}\n{self.relay.output()}")

    def status(self):
        with urllib.request.urlopen(self.base_url + "/status.json", timeout=2) as response:
            return json.load(response)

    def start_host(self):
        # --catch-up: a stall of this machine delays the stream instead of
        # shortening it, so stalls do not add up to an empty buffer.
        command = [self.args.host_bin, "--plugin", self.args.plugin, "--seconds", str(self.host_seconds),
                   "--played", str(self.played), "--catch-up"]
        for at, text in self.regions:
            command += ["--region-at", str(at), text]
        if not self.args.no_lock:
            command = ["flock", "-w", "120", PORT_LOCK] + command
        self.host = Process("host", command, env=dict(os.environ, HOME=str(self.home)))
        self.host.wait_for(r"^host: loaded", 130)

    def open_page(self, query, label, name=None):
        page = Page(f"{self.page_url}/?{query}", label, self.args.engine, self.lan)
        self.pages.append(page)
        if self.lan:
            page.install_tap()
        if name:
            field = page.element("name")
            field.clear()
            field.send_keys(name)
        page.element("listen").click()
        return page

    def host_report(self):
        """Waits for the host to finish: played.wav is written at its end."""
        _, match = self.host.wait_for(r"played (\d+) blocks \((\d+) xruns\)", self.host_seconds + 30)
        return int(match.group(2))

    def diagnostics(self):
        text = [self.relay.output() if self.relay else "", self.host.output() if self.host else ""]
        for page in self.pages:
            text += [f"  {page.label} at {second} s: {line}" for second, line in enumerate(page.timeline)]
            messages = page.console()
            if messages:
                text.append("\n".join(f"  {page.label} console: {m}" for m in messages[-15:]))
        return "\n".join(t for t in text if t)


TIMELINE_KEYS = ("state", "packets", "lost", "fillMs", "underruns", "dropped", "repeated", "skipped", "contextRate")


def wait_for_capture(pages, frames, timeout):
    """Waits until every page captured `frames`; keeps each page's stats each second."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for page in pages:
            stats = page.stats()
            page.timeline.append(" ".join(f"{key}={stats[key]:.0f}" if isinstance(stats[key], float)
                                          else f"{key}={stats[key]}" for key in TIMELINE_KEYS))
        if all(page.capture_frames() >= frames for page in pages):
            return
        time.sleep(1)
    counts = ", ".join(f"{page.label}: {page.capture_frames()}" for page in pages)
    raise Failure(f"fewer than {frames} frames captured within {timeout:.0f} s ({counts})")


def engine_clock_ran_on(clock_jumps):
    """How far the engine's clock ran beyond the quanta the capture tap saw
    rendered. The net of the tap's notes: Chromium now and then shows a worklet
    the same frame twice and then the next one, and still renders all."""
    return max(0, sum(jump["frames"] for jump in clock_jumps))


def check_rendering(page, kind, stats, rendered, played):
    """One line of figures; the faults found; and the faults that a VM stall
    explains: silence after a counted underrun or lost packet, and frames
    passed over as far as the page counted them (skipped or lost)."""
    result = compare(played, rendered)
    faults, stall_faults = [], []
    if stats["player"] != kind:
        faults.append(f"the page chose the {stats['player']} player, not {kind}")
    if stats["contextRate"] != RATE or stats["rate"] != RATE:
        faults.append(f"rates: stream {stats['rate']}, context {stats['contextRate']} (expected {RATE})")
    counted = stats["skipped"] + FRAMES_PER_PACKET * stats["lost"]
    engine_jumped = engine_clock_ran_on(page.clock_jumps())
    if result.matched == 0 or result.altered or result.backward_jumps or result.jumped_over > counted + engine_jumped:
        faults.append(f"{result.summary()}; the page skipped {stats['skipped']} frames and lost {stats['lost']} packets")
    elif result.silent and not (stats["underruns"] or stats["lost"]):
        faults.append(f"{result.summary()}; silence the page counted neither as an underrun nor as a loss")
    elif result.silent or result.jumps:
        stall_faults.append(result.summary())
    if stats["underruns"] or stats["lost"]:
        stall_faults.append(f"{stats['underruns']} underruns after the start, {stats['lost']} packets lost")
    if result.jumped_over > counted:
        stall_faults.append(f"frames passed over as the engine's clock ran on over {engine_jumped} frames "
                            f"it never rendered")
    if result.dropped > stats["dropped"] or result.repeated > stats["repeated"]:
        faults.append(f"the rendering has {result.dropped} dropped and {result.repeated} repeated frames, "
                      f"the page counted only {stats['dropped']} and {stats['repeated']}")
    line = (f"{page.label} ({kind}): {result.matched} frames equal to played frames of {result.frames} compared "
            f"(from played frame {result.first_played}), {result.dropped} dropped, {result.repeated} repeated, "
            f"{stats['underruns']} underruns, {stats['lost']} lost, {stats['skipped']} skipped, "
            f"fill {stats['fillMs']:.0f} ms for a target of {stats['targetMs']} ms")
    return line, faults, stall_faults


def bitexact(args, players, before_pages=None, after_capture=None, lan=False):
    """players: (player kind, name) for each browser at once; before_pages and
    after_capture, if given, act on the run (e.g. add another client, check
    the relay's figures). lan: the pages open the relay by LAN_NAME, where
    the page must choose the player by itself."""
    with Run(args, host_seconds=CAPTURE_SECONDS + 8, lan=lan) as run:
        run.start_host()
        run.start_relay()
        if before_pages:
            before_pages(run)
        pages = [run.open_page(("" if lan else f"player={kind}&") + f"capture=1&latency={args.latency}",
                               f"browser {i + 1}", name)
                 for i, (kind, name) in enumerate(players)]
        try:
            if len(players) > 1:
                check_status_lists(run, [name for _, name in players])
            wait_for_capture(pages, CAPTURE_SECONDS * RATE, CAPTURE_SECONDS + 12)
            if after_capture:
                after_capture(run)
            renderings = [page.capture() for page in pages]
            time.sleep(0.3)  # the worklet's counts reach the page every 100 ms
            snapshots = [(page, page.stats(), rendered) for page, rendered in zip(pages, renderings)]
            xruns = run.host_report()
            played, rate = read_float_wav(run.played)
            if rate != RATE:
                raise Failure(f"the host played at {rate} Hz")
            lines, faults, stall_faults = [], [], []
            for (page, stats, rendered), (kind, _) in zip(snapshots, players):
                # Kept for a look with rendered_check.py when something is wrong.
                rendered.tofile(run.work / f"rendered-{page.label.replace(' ', '-')}.f32")
                insecure_faults, notes = [], []
                if lan:
                    insecure_faults, rendered, note = check_insecure(page, stats, rendered, played)
                    notes.append(note)
                line, page_faults, page_stall_faults = check_rendering(page, kind, stats, rendered, played)
                lines += [line] + notes
                page_faults += insecure_faults
                faults += [f"{page.label}: {f}" for f in page_faults]
                stall_faults += [f"{page.label}: {f}" for f in page_stall_faults]
        except Failure as failure:
            raise Failure(f"{failure}\n{run.diagnostics()}") from None
        for line in lines:
            print(f"  {line}")
        if faults:
            raise Failure("\n".join(faults + stall_faults) + "\n" + run.diagnostics())
        if stall_faults:
            stalls = f"host xruns {xruns}, longest stall seen here {run.watch.longest():.0f} ms"
            if xruns or run.watch.longest() >= STALL_MS:
                raise Inconclusive("; ".join(stall_faults) + f" ({stalls})")
            raise Failure("\n".join(stall_faults) + f" with no VM stall seen ({stalls})\n" + run.diagnostics())
        return f"{len(pages)} browser(s) bit-exact; host xruns {xruns}"


def check_insecure(page, stats, rendered, played):
    """The page knew it was not in a secure context. Returns the faults, the
    rendering with the recorder's gaps filled (fill_recorder_gaps), and a
    line on the recorder."""
    faults = []
    if stats["secure"]:
        faults.append(f"the page at {page.driver.current_url} counts as a secure context")
    # Only the gaps in what was read (the recorder went on since).
    losses = [loss for loss in page.run("return window.reruduzTap.losses()") if loss["at"] < len(rendered)]
    filled, unfilled = fill_recorder_gaps(played, rendered, losses)
    lost = sum(loss["frames"] for loss in losses)
    note = (f"{page.label}: the test's recorder lost {lost} frames in {len(losses)} gaps, "
            f"{len(losses) - len(unfilled)} of them filled with the played frames that follow (counted as equal above)")
    if unfilled:
        note += f"; left as they are: {unfilled[:5]}"
    return faults, filled, note


def fill_recorder_gaps(played, rendered, losses):
    """capture_tap.js's recorder loses render quanta where Chromium skips it
    (never the page's audio, only its copy) and knows where: puts there the
    played frames that follow the frame before the gap, so that the check
    still sees whether the page went on where it should have (a jump of the
    page inside a gap shows as a jump after it). The gaps that follow no
    played frame are left as they are, for the check to find."""
    pieces, unfilled, start = [], [], 0
    for loss in sorted(losses, key=lambda loss: loss["at"]):
        at, frames = loss["at"], loss["frames"]
        before = played_index(played, rendered, at - 1)
        pieces.append(rendered[start:at])
        start = at
        if before is None or before + 1 + frames > len(played):
            unfilled.append(loss)
        else:
            pieces.append(played[before + 1:before + 1 + frames])
    pieces.append(rendered[start:])
    return np.concatenate(pieces), unfilled


def played_index(played, rendered, i):
    """Where rendered frame i is in the played signal (the place that the
    frame before it also follows, when there are several), or None."""
    if i < 0 or not np.any(rendered[i]):
        return None
    places = np.nonzero(np.all(played == rendered[i], axis=1))[0]
    for place in places:
        if i == 0 or place == 0 or np.array_equal(played[place - 1], rendered[i - 1]):
            return int(place)
    return int(places[0]) if len(places) else None


def check_status_lists(run, names):
    deadline = time.monotonic() + 5
    listed = []
    while time.monotonic() < deadline:
        listed = [browser.get("name") for browser in run.status().get("browsers", [])]
        if all(name in listed for name in names):
            return
        time.sleep(0.2)
    raise Failure(f"/status.json lists the browsers {listed}, expected {names}")


def region(args):
    with Run(args, host_seconds=REGION_AT_SECONDS + 5, regions=[(REGION_AT_SECONDS, REGION_NAME)]) as run:
        run.start_host()
        run.start_relay()
        page = run.open_page("", "browser")
        region_file = run.home / ".reruduz_region"
        try:
            shown_before = page.element("region").text
            if shown_before == REGION_NAME:
                raise Failure("the page shows the region before the host wrote it")
            deadline = time.monotonic() + REGION_AT_SECONDS + 10
            seen = None
            while seen is None and time.monotonic() < deadline:
                if page.element("region").text == REGION_NAME:
                    seen = time.time()
                time.sleep(0.05)
            if not region_file.exists():
                raise Failure("the host wrote no region file")
            written = region_file.stat().st_mtime
            if seen is None:
                raise Failure(f"the page never showed the region \"{REGION_NAME}\"; its stats: "
                              f"{json.dumps(page.stats())}")
        except Failure as failure:
            raise Failure(f"{failure}\n{run.diagnostics()}") from None
        delay = seen - written
        stats = page.stats()
        if not 0 <= delay <= REGION_DEADLINE_SECONDS:
            raise Failure(f"the region showed {delay:.2f} s after the host wrote it (at most "
                          f"{REGION_DEADLINE_SECONDS} s)\n{run.diagnostics()}")
        if stats["region"] != REGION_NAME or stats["state"] != "listening":
            raise Failure(f"stats after the region: {json.dumps(stats)}")
        return f"\"{REGION_NAME}\" shown {delay:.2f} s after the host wrote it, before: \"{shown_before}\""


CASES = {
    "bitexact-worklet": lambda args: bitexact(args, [("worklet", None)]),
    "bitexact-buffers": lambda args: bitexact(args, [("buffers", None)]),
    "two-browsers": lambda args: bitexact(args, [("worklet", "Anna"), ("buffers", "Ben")]),
    "region": region,
    "plain-http": lambda args: bitexact(args, [("buffers", None)], lan=True),
}


def run_case(cases, doc):
    """The command line shared by the browser tests: runs one of the cases,
    again when a VM stall spoiled an attempt."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--host-bin", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--case", required=True, choices=sorted(cases))
    ap.add_argument("--no-lock", action="store_true", help="the caller already holds " + PORT_LOCK)
    ap.add_argument("--latency", default=str(DEFAULT_LATENCY_MS), help="the page's latency: a target in ms, or auto")
    ap.add_argument("--engine", choices=ENGINES, default="chromium", help="the browser (browser_engines.py)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # ctest's timeout sends SIGTERM: still stop every process started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))

    started = time.monotonic()
    for attempt in range(1, ATTEMPTS + 1):
        try:
            summary = cases[args.case](args)
            print(f"{args.case}: PASS in {time.monotonic() - started:.0f} s: {summary}")
            return 0
        except Inconclusive as why:
            print(f"{args.case}: attempt {attempt} spoiled by a VM stall: {why}")
        except Failure as failure:
            print(f"{args.case}: FAIL: {failure}")
            return 1
    print(f"{args.case}: FAIL: underruns in all {ATTEMPTS} attempts, each during VM stalls")
    return 1


if __name__ == "__main__":
    sys.exit(run_case(CASES, __doc__))
