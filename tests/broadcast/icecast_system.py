#!/usr/bin/python3
"""One session of an Icecast audience, with figures.

In a network namespace of its own (tests/support/wifi_link.py), so nothing
else shares its ports: the demo host plays through the built plug-in in real
time; one reruduz-web per format publishes /mix.opus, /mix.mp3 and /mix.flac
to a master Icecast, and a relay Icecast relays the master's mounts. Then:

- listeners: --listeners HTTP listeners, half on the master and half on the
  relay, spread over the mounts, all reading all the time; one per format and
  server keeps its bytes, as do listeners of the opus relay's own /live.opus,
  /live.mp3 and /live.flac (from the start, and joined half-way); what they
  kept is decoded and compared with what the host played
  (tools/web/encoded_check.py). A listener that is cut off connects again
  after 0.5 to 1.5 s, as players do; one that gets no bytes for more than
  5 s is starved (across the fault: counted from when its server carried
  the mount again);
- LAN: WebSocket browsers of the opus relay's page (one at least) count the
  float32 packets and their gaps, and the relays' /status.json counters are
  read before and after: the LAN must never notice Icecast's faults;
- fault (unless --fault-at 0): the master Icecast is killed (SIGKILL) and
  started again on its port; the seconds until each mount has a source again
  on the master and on the relay (by their /admin/stats), until the
  listeners are fed again, and what each reruduz-web said meanwhile;
- figures: Icecast's /admin/stats of both servers, each reruduz-web's CPU and
  RSS over the steady part, the bytes each listener got per second, and the
  latency from the host's block to the decoded audio at a listener of the
  master and of the relay (opus and mp3; ffmpeg decodes as the bytes come).

It writes one JSON file. Times in it are seconds from the start of listening.

usage: icecast_system.py --relay BIN --host-bin BIN --plugin VST3 --work DIR
           --out FILE.json [--seconds 60] [--listeners 200] [--browsers 1]
           [--live-listeners 0] [--formats opus,mp3,flac] [--fault-at 0.4]
           [--burst-size 32768] [--queue-size 1048576]
"""
import argparse
import base64
import json
import multiprocessing
import os
import random
import re
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE.parent / "web"))
sys.path.insert(0, str(HERE.parents[1] / "tools" / "web"))
from browser_engines import free_port, x_display  # noqa: E402
from browser_listener_test import Process, StallWatch  # noqa: E402
import encoded_check  # noqa: E402
from process_load import cpu_seconds, rss_kib  # noqa: E402
from rendered_check import read_float_wav  # noqa: E402
import wifi_link  # noqa: E402

SOURCE_PASSWORD = "source-secret"
ADMIN = ("admin", "admin-secret")
FORMATS = ("opus", "mp3", "flac")
RATE = 48000
REGION = "Soundcheck"          # the host's region name: the MP3 mounts' title
RETRY_SECONDS = (0.5, 1.5)     # a cut-off listener connects again after a while in this range
CONNECT_SPACING = 0.01         # seconds between two new connections to one server (see Audience)
STARVED_SECONDS = 5.0          # no bytes for longer: starved
GAP_NOTED_SECONDS = 0.25       # shorter pauses are not kept
SETTLE_SECONDS = 3.0           # after the listeners start: their bursts are over
LATENCY_SKIP_SECONDS = 3.0     # a decoding listener's start (burst, probing) is left out
HOST_EXTRA_SECONDS = 6.0       # the host plays this much beyond --seconds: the setup's time
RECOVERY_TIMEOUT = 40.0        # for every mount to have a source again after the fault


def now():
    return time.monotonic()


# ---------------------------------------------------------------------------
# Icecast

def icecast_config(port, logdir, burst, queue, relay_from=None, mounts=()):
    """A configuration for /usr/bin/icecast2 on 127.0.0.1:PORT; with
    RELAY_FROM, it relays MOUNTS of the server on that port."""
    relays = "".join(
        f"<relay><server>127.0.0.1</server><port>{relay_from}</port><mount>{m}</mount>"
        f"<local-mount>{m}</local-mount><on-demand>0</on-demand></relay>" for m in mounts) if relay_from else ""
    return f"""<icecast>
  <limits><clients>600</clients><sources>8</sources><source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>{burst}</burst-size><queue-size>{queue}</queue-size></limits>
  <authentication><source-password>{SOURCE_PASSWORD}</source-password>
    <admin-user>{ADMIN[0]}</admin-user><admin-password>{ADMIN[1]}</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  {relays}
  <fileserve>1</fileserve>
  <paths><logdir>{logdir}</logdir><webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
"""


class Icecast:
    """One icecast2 server, its configuration and logs in a temporary folder
    that "nobody" may write: Icecast refuses to run as root, so it starts as
    root and changes to "nobody"."""

    def __init__(self, name, port, burst, queue, relay_from=None, mounts=()):
        self.name, self.port = name, port
        self.dir = Path(tempfile.mkdtemp(prefix=f"reruduz-icecast-{name}-"))
        os.chmod(self.dir, 0o777)
        self.config = self.dir / "icecast.xml"
        self.config.write_text(icecast_config(port, self.dir, burst, queue, relay_from, mounts))
        self.process = None

    def start(self):
        self.process = Process(self.name, ["/usr/bin/icecast2", "-c", str(self.config)])
        deadline = now() + 15
        while now() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} Icecast did not open port {self.port}:\n{self.process.output()}")

    def kill(self):
        """The whole process group, at once: as a crash or a power cut."""
        os.killpg(self.process.popen.pid, signal.SIGKILL)
        self.process.popen.wait()

    def stop(self, keep_log_in=None):
        if self.process:
            self.process.stop()
        if keep_log_in:
            for log in ("error.log", "access.log"):
                if (self.dir / log).exists():
                    shutil.copy(self.dir / log, Path(keep_log_in) / f"icecast-{self.name}-{log}")
        shutil.rmtree(self.dir, ignore_errors=True)

    def stats(self):
        """/admin/stats by mount: listeners, bytes, title, and when its source
        began (to the second: a new value is a new source)."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/admin/stats")
        token = base64.b64encode(f"{ADMIN[0]}:{ADMIN[1]}".encode()).decode()
        request.add_header("Authorization", f"Basic {token}")
        with urllib.request.urlopen(request, timeout=5) as response:
            root = ElementTree.fromstring(response.read())
        mounts = {}
        for source in root.findall("source"):
            number = lambda tag: int(source.findtext(tag) or 0)  # noqa: E731
            mounts[source.get("mount")] = {
                "listeners": number("listeners"), "slowListeners": number("slow_listeners"),
                "bytesRead": number("total_bytes_read"), "bytesSent": number("total_bytes_sent"),
                "title": source.findtext("title"), "streamStart": source.findtext("stream_start_iso8601")}
        return mounts

    def stats_or_none(self):
        try:
            return self.stats()
        except (OSError, ElementTree.ParseError):
            return None


# ---------------------------------------------------------------------------
# HTTP listeners

class Listener:
    """One listener of one stream: its counts, and what it got if it keeps it."""

    def __init__(self, name, server, port, path, keep=False, start_at=0.0, source="127.0.0.1"):
        self.name, self.server, self.port, self.path, self.keep = name, server, port, path, keep
        self.start_at = start_at  # monotonic time of its first connection
        self.source = source      # the address it connects from
        self.format = path.rsplit(".", 1)[1]
        self.sock = None
        self.head = b""
        self.streaming = False
        self.bytes = 0
        self.streams = 0      # answers of 200 that began a stream
        self.refusals = 0     # other answers, or no connection (the mount or server away)
        self.segments = []    # kept: the bytes of each stream
        self.cuts = []        # when a stream ended
        self.gaps = []        # (from, to) without bytes, longer than GAP_NOTED_SECONDS
        self.fed_at = None    # the last bytes, or the first attempt
        self.retry_at = 0.0
        self.asked_at = None  # when the request of the connection open now went out
        self.last_state = ""  # its state when the audience stopped

    def state(self, t0):
        """What it waits for now, in words (for a starved listener); times from T0."""
        if self.sock is None:
            return f"not connected ({self.refusals} refusals in all)"
        if self.streaming:
            return "streaming"
        if self.asked_at is None:
            return "connecting"
        return f"asked at {self.asked_at - t0:.1f} s, no answer yet ({len(self.head)} bytes of it)"

    def request(self):
        return (f"GET {self.path} HTTP/1.0\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"User-Agent: reruduz-audience\r\n\r\n").encode()

    def got(self, data, at):
        if self.fed_at is not None and at - self.fed_at > GAP_NOTED_SECONDS:
            self.gaps.append((self.fed_at, at))
        self.fed_at = at
        self.bytes += len(data)
        if self.keep:
            self.segments[-1] += data


class Audience(threading.Thread):
    """Every HTTP listener, on one thread: non-blocking sockets and a selector.

    A listener that is cut off or refused connects again after a while in
    RETRY_SECONDS, spread as players spread their retries. New connections
    to one server are CONNECT_SPACING apart: Icecast 2.4 listens with a
    backlog of 5, and the kernel drops the handshakes of a burst beyond it;
    those clients believe they are connected and wait for the SYN-ACK's
    retries (1, 2, 4, 8... s), which a test would take for starving."""

    def __init__(self, listeners, t0):
        super().__init__(daemon=True)
        self.listeners, self.t0 = listeners, t0
        self.selector = selectors.DefaultSelector()
        self.running = True
        self.next_connect = {}  # port: when the next new connection to it may start
        self.random = random.Random(1)

    def run(self):
        while self.running:
            self._connect_due()
            for key, mask in self.selector.select(0.05):
                listener = key.data
                if mask & selectors.EVENT_WRITE:
                    self._connected(listener)
                else:
                    self._read(listener)
        stopped = now()
        for listener in self.listeners:
            if listener.fed_at is not None and stopped - listener.fed_at > GAP_NOTED_SECONDS:
                listener.gaps.append((listener.fed_at, stopped))
            listener.last_state = listener.state(self.t0)
            self._close(listener)

    def stop(self):
        self.running = False
        self.join(10)

    def _connect_due(self):
        for listener in self.listeners:
            due = max(listener.retry_at, listener.start_at, self.next_connect.get(listener.port, 0.0))
            if listener.sock is None and now() >= due:
                self.next_connect[listener.port] = now() + CONNECT_SPACING
                if listener.fed_at is None:
                    listener.fed_at = now()
                sock = socket.socket()
                sock.setblocking(False)
                sock.bind((listener.source, 0))
                sock.connect_ex(("127.0.0.1", listener.port))
                listener.sock, listener.head, listener.streaming = sock, b"", False
                self.selector.register(sock, selectors.EVENT_WRITE, listener)

    def _connected(self, listener):
        if listener.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            return self._drop(listener)
        try:
            listener.sock.send(listener.request())
        except OSError:
            return self._drop(listener)
        listener.asked_at = now()
        self.selector.modify(listener.sock, selectors.EVENT_READ, listener)

    def _read(self, listener):
        try:
            data = listener.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            return self._drop(listener)
        if listener.streaming:
            return listener.got(data, now())
        listener.head += data
        end = listener.head.find(b"\r\n\r\n")
        if end < 0:
            if len(listener.head) > 16384:
                self._drop(listener)
            return
        status = listener.head.split(b"\r\n", 1)[0].split()
        if len(status) < 2 or status[1] != b"200":
            return self._drop(listener)
        listener.streaming = True
        listener.streams += 1
        if listener.keep:
            listener.segments.append(bytearray())
        body = listener.head[end + 4:]
        if body:
            listener.got(body, now())

    def _drop(self, listener):
        if listener.streaming:
            listener.cuts.append(now())
        else:
            listener.refusals += 1
        self._close(listener)
        listener.retry_at = now() + self.random.uniform(*RETRY_SECONDS)

    def _close(self, listener):
        if listener.sock is not None:
            self.selector.unregister(listener.sock)
            listener.sock.close()
            listener.sock = None
        listener.streaming = False
        listener.asked_at = None


# ---------------------------------------------------------------------------
# A listener whose bytes ffmpeg decodes as they come: the latency

class DecodingListener:
    """Reads a mount and pipes its bytes into ffmpeg, which decodes them as
    they come; each decoded chunk is stamped (wall clock) as it comes out."""

    def __init__(self, label, port, path, log_path):
        self.label, self.format = label, path.rsplit(".", 1)[1]
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            more = self.sock.recv(4096)
            if not more:
                raise RuntimeError(f"{label}: no answer from {path}")
            head += more
        if head.split()[1] != b"200":
            raise RuntimeError(f"{label}: {head.splitlines()[0].decode(errors='replace')}")
        self.sock.settimeout(None)
        demuxer = "mp3" if self.format == "mp3" else "ogg"
        self.log = open(log_path, "wb")
        self.ffmpeg = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-fflags", "nobuffer", "-probesize", "32768", "-analyzeduration", "0",
             "-f", demuxer, "-i", "pipe:0", "-ac", "2", "-ar", str(RATE), "-f", "f32le", "-flush_packets", "1",
             "pipe:1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.started = time.time()
        self.stopped = None
        self.decoded = bytearray()
        self.chunks = []  # (wall time, frames decoded so far)
        self.threads = [threading.Thread(target=self._feed, args=(head.split(b"\r\n\r\n", 1)[1],), daemon=True),
                        threading.Thread(target=self._drain, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _feed(self, first):
        try:
            self.ffmpeg.stdin.write(first)
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.ffmpeg.stdin.write(data)
                self.ffmpeg.stdin.flush()
        except OSError:
            pass
        finally:
            try:
                self.ffmpeg.stdin.close()
            except OSError:
                pass

    def _drain(self):
        out = self.ffmpeg.stdout.fileno()
        while True:
            data = os.read(out, 1 << 16)
            if not data:
                return
            self.decoded += data
            self.chunks.append((time.time(), len(self.decoded) // 8))

    def stop(self):
        self.stopped = time.time()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for thread in self.threads:
            thread.join(10)
        self.sock.close()
        try:
            self.ffmpeg.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.ffmpeg.kill()
            self.ffmpeg.wait()
        self.log.close()

    def latencies_ms(self, played, block_written_ms):
        """For each chunk decoded in the steady part: when it came out less
        when the host wrote its last frame into the plug-in."""
        frames = len(self.decoded) // 8
        decoded = np.frombuffer(bytes(self.decoded[:frames * 8]), dtype="<f4").reshape(-1, 2)
        offset = encoded_check.locate(played, decoded)
        if offset is None:
            return []
        steady = self.started + LATENCY_SKIP_SECONDS
        values = []
        for at, count in self.chunks:
            last = offset + count - 1
            if steady <= at <= self.stopped and 0 <= last < len(played):
                written = block_written_ms(last)
                if written is not None:
                    values.append(at * 1000.0 - written)
        return values


MP3_KBITS = (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)  # MPEG-1 Layer III
MP3_RATES = (44100, 48000, 32000)


def mp3_frame_length(data, at):
    """The length of the MPEG-1 Layer III frame whose header is at AT, or None."""
    if at + 4 > len(data) or data[at] != 0xFF or data[at + 1] & 0xFE != 0xFA:
        return None
    bitrate, rate = data[at + 2] >> 4, (data[at + 2] >> 2) & 3
    if not 0 < bitrate < 15 or rate == 3:
        return None
    return 144000 * MP3_KBITS[bitrate] // MP3_RATES[rate] + ((data[at + 2] >> 1) & 1)


def whole_mp3_frames(data):
    """The whole frames of a received MP3 stream: a listener's end cuts a
    frame (ffmpeg then says "invalid new backstep"), and Icecast starts a
    listener anywhere in one. From the first header that four frames in a
    row of the same bit rate confirm (the stream's is constant: a sync word
    in the audio data is not taken for one) to the end of the last whole one."""
    def chain(at, kind, count):
        length = mp3_frame_length(data, at)
        while count and length and data[at + 2] >> 2 == kind and at + length <= len(data):
            at, count, length = at + length, count - 1, mp3_frame_length(data, at + length)
        return at, count

    start = next((at for at in range(len(data))
                  if mp3_frame_length(data, at) and chain(at, data[at + 2] >> 2, 4)[1] == 0), None)
    if start is None:
        return b""
    end, _ = chain(start, data[start + 2] >> 2, -1)
    return data[start:end]


def block_clock(path, rate=RATE):
    """block-times.csv -> a function: played frame -> when the host wrote it
    into the plug-in (ms since the epoch)."""
    rows = [line.split(",") for line in Path(path).read_text().splitlines()[1:] if line]
    starts = np.array([int(frame) for frame, _ in rows])
    stamps = np.array([int(micros) for _, micros in rows], dtype=np.float64) / 1000.0

    def written_ms(frame):
        block = int(np.searchsorted(starts, frame, side="right")) - 1
        return None if block < 0 else stamps[block] + (frame - starts[block]) * 1000.0 / rate
    return written_ms


# ---------------------------------------------------------------------------
# LAN browsers: WebSocket clients of the page, in a process of their own so
# that this one's listeners never slow them down

def browsers_process(port, count, stop, results):
    import websocket  # Debian's python3-websocket

    class Browser(threading.Thread):
        def __init__(self, name):
            super().__init__(daemon=True)
            self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws", timeout=5)
            self.ws.send(json.dumps({"type": "name", "name": name}))
            self.ws.settimeout(None)
            self.packets = self.gaps = 0
            self.gaps_at = []  # when the first few gaps came (monotonic)
            self.sequence = self.last_at = None
            self.longest_pause = 0.0
            self.pause_at = None

        def run(self):
            while True:
                try:
                    opcode, data = self.ws.recv_data()
                except Exception:
                    return
                if opcode != websocket.ABNF.OPCODE_BINARY or len(data) < 12:
                    continue
                at, sequence = time.monotonic(), struct.unpack_from("<I", data)[0]
                if self.sequence is not None and sequence != (self.sequence + 1) & 0xFFFFFFFF:
                    self.gaps += 1
                    if len(self.gaps_at) < 5:
                        self.gaps_at.append((at, self.sequence, sequence))
                if self.last_at is not None and at - self.last_at > self.longest_pause:
                    self.longest_pause, self.pause_at = at - self.last_at, self.last_at
                self.sequence, self.last_at = sequence, at
                self.packets += 1

    browsers = [Browser(f"browser {i + 1}") for i in range(count)]
    for browser in browsers:
        browser.start()
    started = time.monotonic()
    stop.wait()
    seconds = time.monotonic() - started
    for browser in browsers:
        try:
            browser.ws.close()
        except Exception:
            pass
    results.send([{"packets": b.packets, "gaps": b.gaps, "gapsAt": b.gaps_at, "seconds": seconds,
                   "longestPauseMs": b.longest_pause * 1000, "longestPauseAt": b.pause_at} for b in browsers])


class Browsers:
    def __init__(self, port, count):
        context = multiprocessing.get_context("spawn")
        self.stop_event = context.Event()
        self.receive, send = context.Pipe(duplex=False)
        self.process = context.Process(target=browsers_process, args=(port, count, self.stop_event, send), daemon=True)
        self.process.start()

    def finish(self):
        self.stop_event.set()
        if not self.receive.poll(20):
            self.process.kill()
            raise RuntimeError("the WebSocket browsers did not report")
        results = self.receive.recv()
        self.process.join(5)
        return results


# ---------------------------------------------------------------------------
# The relays (reruduz-web)

class WebRelay:
    """One reruduz-web publishing one format to the master Icecast."""

    def __init__(self, binary, fmt, index, master_port, password_file, max_browsers):
        self.format, self.port = fmt, free_port()
        self.process = Process(f"web-{fmt}", [
            binary, "--host", "127.0.0.1", "--from", f"127.0.0.{2 + index}", "--bind", "127.0.0.1",
            "--port", str(self.port), "--no-advertise", "--no-qr", "--quiet",
            "--max-browsers", str(max_browsers), "--max-per-address", str(max_browsers),
            "--icecast", f"icecast://127.0.0.1:{master_port}/mix.{fmt}", "--icecast-password-file", str(password_file)])
        self.pid = self.process.popen.pid

    def status(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status.json", timeout=5) as response:
            return json.loads(response.read())

    def icecast_lines(self, after=0.0):
        return [(stamp, line) for stamp, line in self.process.lines if line.startswith("icecast:") and stamp > after]

    def published_after(self, moment):
        """When it said it publishes again after MOMENT, or None."""
        return next((stamp for stamp, line in self.icecast_lines(moment) if line.startswith("icecast: publishing")),
                    None)


def lan_counters(status):
    """What the LAN's listeners must never see grow: packets lost on the way
    from the plug-in, dropped before the web server, and dropped for slow
    browsers (every browser's, those gone included)."""
    return {key: status.get(key, 0) for key in ("packetsReceived", "packetsLost", "packetsDroppedBeforeServer",
                                                "packetsDropped")}


# ---------------------------------------------------------------------------
# The session

class Session:
    def __init__(self, args):
        self.args = args
        self.work = Path(args.work)
        self.formats = [f for f in args.formats.split(",") if f]
        self.mounts = [f"/mix.{f}" for f in self.formats]
        self.processes, self.relays, self.servers, self.probes = [], [], {}, []
        self.audience = self.browsers = None
        self.result = {"settings": {"seconds": args.seconds, "listeners": args.listeners, "browsers": args.browsers,
                                    "liveListeners": args.live_listeners, "formats": self.formats,
                                    "burstSize": args.burst_size, "queueSize": args.queue_size,
                                    "faultAt": args.fault_at}}
        self.t0 = None
        self.killed = None  # when the master Icecast was killed
        self.back = {}      # (server, format): when its mount had a source again

    def rel(self, moment):
        return None if moment is None else round(moment - self.t0, 3)

    def start_host(self):
        (self.work / "home").mkdir(parents=True, exist_ok=True)
        self.host_seconds = self.args.seconds + HOST_EXTRA_SECONDS
        self.host = Process("host", [
            self.args.host_bin, "--plugin", self.args.plugin, "--seconds", str(self.host_seconds),
            "--played", str(self.work / "played.wav"), "--block-times", str(self.work / "block-times.csv"),
            "--catch-up", "--region-at", "1", REGION],
            # JUCE's message loop opens a display, :0 when none is named.
            env=dict(os.environ, HOME=str(self.work / "home"), DISPLAY=x_display()))
        self.processes.append(self.host)
        self.host.wait_for(r"^host: loaded", 60)
        self.host_started = now()

    def start_icecasts(self):
        burst, queue = self.args.burst_size, self.args.queue_size
        master_port, relay_port = free_port(), free_port()
        self.servers["master"] = Icecast("master", master_port, burst, queue)
        self.servers["relay"] = Icecast("relay", relay_port, burst, queue, master_port, self.mounts)
        self.servers["master"].start()

    def start_relays(self):
        password = self.work / "source-password"
        password.write_text(SOURCE_PASSWORD + "\n")
        os.chmod(password, 0o600)
        for index, fmt in enumerate(self.formats):
            relay = WebRelay(self.args.relay, fmt, index, self.servers["master"].port, password,
                             max(8, self.args.browsers + 4))
            self.relays.append(relay)
            self.processes.append(relay.process)
        for relay in self.relays:
            relay.process.wait_for(r"^icecast: publishing", 30)
        # The relay Icecast starts once the master's mounts are there, so it
        # need not wait for its first retry.
        self.servers["relay"].start()
        missing = [fmt for (_, fmt), t in self.wait_for_new_sources({"relay": {}}, now() + 30).items() if t is None]
        if missing:
            raise RuntimeError(f"the relay Icecast did not carry {missing} within 30 s")

    def wait_for_new_sources(self, old, deadline):
        """{(server, format): when the server had a source for the mount that
        began later than in OLD (its stats by server name)}; None where it had
        none by DEADLINE."""
        wanted = [(server, fmt) for server in old for fmt in self.formats]
        back = {}
        while now() < deadline and len(back) < len(wanted):
            for server in old:
                stats = self.servers[server].stats_or_none() or {}
                for fmt in self.formats:
                    start = stats.get(f"/mix.{fmt}", {}).get("streamStart")
                    before = old[server].get(f"/mix.{fmt}", {}).get("streamStart")
                    if (server, fmt) not in back and start and start != before:
                        back[(server, fmt)] = now()
            time.sleep(0.1)
        return {key: back.get(key) for key in wanted}

    def make_listeners(self, late_at):
        listeners = []
        for i in range(self.args.listeners):
            server = "master" if i % 2 == 0 else "relay"
            fmt = self.formats[(i // 2) % len(self.formats)]
            listeners.append(Listener(f"{server} {fmt} #{i}", server, self.servers[server].port, f"/mix.{fmt}"))
        kept = set()
        for listener in listeners:  # the first of each server and format keeps its bytes
            if (listener.server, listener.format) not in kept:
                kept.add((listener.server, listener.format))
                listener.keep = True
        web = self.relays[0]
        for fmt in FORMATS:  # the publishing relay's own streams, compared as well
            listeners.append(Listener(f"{web.format} relay /live.{fmt}", "web", web.port, f"/live.{fmt}", keep=True))
        for fmt in FORMATS:  # ...and joined while they run: the stream must start cleanly mid-way
            listeners.append(Listener(f"{web.format} relay /live.{fmt}, joined late", "web", web.port, f"/live.{fmt}",
                                      keep=True, start_at=late_at))
        for i in range(self.args.live_listeners):
            # Eight to an address: reruduz-web serves 16 connections to one.
            fmt, source = FORMATS[i % len(FORMATS)], f"127.0.1.{1 + i // 8}"
            listeners.append(Listener(f"{web.format} relay /live.{fmt} #{i}", "web", web.port, f"/live.{fmt}",
                                      source=source))
        return listeners

    def start_decoding_listeners(self):
        for server in ("master", "relay"):
            for fmt in ("opus", "mp3"):
                if fmt in self.formats:
                    label = f"{server} {fmt}"
                    self.probes.append(DecodingListener(label, self.servers[server].port, f"/mix.{fmt}",
                                                        self.work / f"ffmpeg-{server}-{fmt}.log"))

    def sample_load(self):
        return {r.format: (now(), cpu_seconds(r.pid)) for r in self.relays}

    def load_figures(self, before):
        figures = {}
        for relay in self.relays:
            t, cpu = before[relay.format]
            figures[relay.format] = {"cpuPercent": round((cpu_seconds(relay.pid) - cpu) / (now() - t) * 100, 1),
                                     "rssMiB": round(rss_kib(relay.pid) / 1024, 1)}
        return figures

    def bandwidth(self, listeners, before, seconds):
        """kbit/s per listener, by what each group got over SECONDS."""
        groups = {}
        for listener, count in zip(listeners, before):
            if listener.start_at > self.t0:
                continue  # joined later
            key = f"{listener.format}" if listener.server != "web" else f"live.{listener.format}"
            groups.setdefault(key, []).append((listener.bytes - count) * 8 / seconds / 1000)
        return {key: round(statistics.mean(values), 1) for key, values in groups.items()}

    def fault(self, end):
        """Kills the master Icecast and starts it again on its port; when each
        mount has a source again on each server."""
        master = self.servers["master"]
        relay_before = self.servers["relay"].stats()
        killed = self.killed = now()
        master.kill()
        master.start()
        restarted = now()
        self.back = self.wait_for_new_sources({"master": {}, "relay": relay_before},
                                              min(killed + RECOVERY_TIMEOUT, end))
        seconds = lambda server: {fmt: None if self.back[(server, fmt)] is None  # noqa: E731
                                  else round(self.back[(server, fmt)] - killed, 2) for fmt in self.formats}
        said = {r.format: r.published_after(killed) for r in self.relays}
        return {"killedAt": self.rel(killed), "masterRestartS": round(restarted - killed, 3),
                "sourceBackS": seconds("master"), "relayBackS": seconds("relay"),
                "webSaidPublishingS": {f: None if t is None else round(t - killed, 2) for f, t in said.items()},
                "webSaid": {r.format: [f"{self.rel(t)}: {line}" for t, line in r.icecast_lines(killed - 1)]
                            for r in self.relays}}

    def starved(self, listener):
        """The listener's pauses longer than STARVED_SECONDS; for one of
        Icecast's, a pause across the fault counts from when its server
        carried the mount again (or from the fault, if it never did)."""
        found = []
        for begin, finish in listener.gaps:
            if self.killed is not None and listener.server != "web" and finish >= self.killed:
                back = self.back.get((listener.server, listener.format))
                begin = max(begin, back if back is not None else self.killed)
            if finish - begin > STARVED_SECONDS:
                found.append([self.rel(begin), self.rel(finish)])
        return found

    def fed_again(self, listeners):
        """By server: the seconds from the fault until its listeners got bytes
        again (median, slowest)."""
        figures = {}
        for server in ("master", "relay"):
            waits = [next((finish - self.killed for begin, finish in l.gaps if begin <= self.killed <= finish), 0.0)
                     for l in listeners if l.server == server]
            if waits:
                figures[server] = {"median": round(statistics.median(waits), 2), "slowest": round(max(waits), 2)}
        return figures

    def listener_report(self, listeners, end):
        starved, never, reconnects = [], [], {}
        for listener in listeners:
            pauses = self.starved(listener)
            if pauses:
                starved.append({"listener": listener.name, "pauses": pauses, "streams": listener.streams,
                                "refusals": listener.refusals, "atTheEnd": listener.last_state})
            if listener.bytes == 0:
                never.append(listener.name)
            reconnects.setdefault(listener.server, {}).setdefault(str(listener.streams), 0)
            reconnects[listener.server][str(listener.streams)] += 1
        return {"count": len(listeners), "starved": starved, "neverFed": never,
                "streamsPerListener": reconnects,
                "mostStreams": {server: max((l.streams for l in listeners if l.server == server), default=0)
                                for server in ("master", "relay", "web")},
                # Only the fault may cut a listener off, and only one of Icecast's.
                "cutOutsideFault": [l.name for l in listeners
                                    if any(l.server == "web" or c < (self.killed or end) for c in l.cuts)]}

    def compare_kept(self, listeners, played):
        comparisons = []
        kept = self.work / "kept"
        shutil.rmtree(kept, ignore_errors=True)
        kept.mkdir()
        for listener in (l for l in listeners if l.keep):
            segments = [bytes(s) for s in listener.segments]
            for i, data in enumerate(segments):
                name = re.sub(r"[^a-z0-9]+", "-", listener.name.lower()).strip("-")
                (kept / f"{name}-{i + 1}.{listener.format}").write_bytes(data)
            if not segments:
                comparisons.append({"what": listener.name, "ok": False, "summary": "it got no stream"})
                continue
            picked = [("first stream", segments[0])]
            if len(segments) > 1:
                picked.append(("after the restart", segments[-1]))
            for which, data in picked:
                if listener.format == "mp3":
                    data = whole_mp3_frames(data)
                check = encoded_check.check(played, data, listener.format)
                check.update({"what": f"{listener.name}, {which}", "bytes": len(data), "streams": len(segments)})
                check.pop("offset", None)
                comparisons.append(check)
        return comparisons

    def run(self):
        args = self.args
        self.start_host()
        self.start_icecasts()
        self.start_relays()
        self.result["setupS"] = round(now() - self.host_started, 2)

        self.t0 = now()
        end = min(self.t0 + args.seconds, self.host_started + self.host_seconds - 3)
        fault_at = self.t0 + args.fault_at * args.seconds if args.fault_at > 0 else end
        listeners = self.make_listeners(late_at=min(fault_at, self.t0 + args.seconds / 2))
        self.browsers = Browsers(self.relays[0].port, max(1, args.browsers))
        self.audience = Audience(listeners, self.t0)
        self.audience.start()
        self.start_decoding_listeners()
        lan_before = {r.format: lan_counters(r.status()) for r in self.relays}
        time.sleep(SETTLE_SECONDS)
        counts, load, settled = [l.bytes for l in listeners], self.sample_load(), now()
        time.sleep(max(0.0, fault_at - 1.5 - now()))
        self.result["bandwidthKbps"] = self.bandwidth(listeners, counts, now() - settled)
        self.result["web"] = self.load_figures(load)
        self.result["statsSteady"] = {name: server.stats() for name, server in self.servers.items()}
        self.result["connectedSteady"] = self.connected_by_mount(listeners)
        for probe in self.probes:
            probe.stop()

        if args.fault_at > 0:
            time.sleep(max(0.0, fault_at - now()))
            self.result["fault"] = self.fault(end)
        time.sleep(max(0.0, end - now()))
        self.result["statsEnd"] = {name: server.stats() for name, server in self.servers.items()}
        self.result["connectedEnd"] = self.connected_by_mount(listeners)
        browsers = self.browsers.finish()
        for browser in browsers:
            browser["gapsAt"] = [[self.rel(at), before, after] for at, before, after in browser["gapsAt"]]
            browser["longestPauseAt"] = self.rel(browser["longestPauseAt"])
        # After the browsers have gone: the relays' own counts cover all they got.
        lan_after = {r.format: lan_counters(r.status()) for r in self.relays}
        self.audience.stop()
        stopped = now()
        self.result["listenedS"] = round(stopped - self.t0, 2)
        self.result["lan"] = {"browsers": browsers, "before": lan_before, "after": lan_after}
        self.result["listeners"] = self.listener_report(listeners, stopped)
        if self.killed is not None:
            self.result["fault"]["listenersFedAgainS"] = self.fed_again(listeners)

        _, match = self.host.wait_for(r"played (\d+) blocks \((\d+) xruns\)", self.host_seconds + 60)
        self.result["hostXruns"] = int(match.group(2))
        played, rate = read_float_wav(self.work / "played.wav")
        self.result["comparisons"] = self.compare_kept(listeners, played)
        written_ms = block_clock(self.work / "block-times.csv", rate)
        self.result["latencyMs"] = {}
        for probe in self.probes:
            values = probe.latencies_ms(played, written_ms)
            self.result["latencyMs"][probe.label] = {
                "median": round(statistics.median(values), 1) if values else None,
                "p95": round(float(np.percentile(values, 95)), 1) if values else None, "samples": len(values)}

    def connected_by_mount(self, listeners):
        """Our listeners with an open stream, by server and mount."""
        counts = {}
        for listener in listeners:
            if listener.streaming and listener.server != "web":
                key = f"{listener.server} {listener.path}"
                counts[key] = counts.get(key, 0) + 1
        for probe in self.probes:
            if probe.stopped is None:
                key = f"{probe.label.split()[0]} /mix.{probe.format}"
                counts[key] = counts.get(key, 0) + 1
        return counts

    def stop(self):
        if self.audience:
            self.audience.running = False
        for probe in self.probes:
            if probe.stopped is None:
                probe.stop()
        if self.browsers and self.browsers.process.is_alive():
            self.browsers.process.kill()
        for process in reversed(self.processes):
            process.stop()
        for server in self.servers.values():
            server.stop(keep_log_in=self.work)
        self.result["webOutput"] = {r.format: [line for _, line in r.process.lines[-15:]] for r in self.relays}


def inside(args):
    """Runs in the namespace: everything of one session, then the figures."""
    Path(args.work).mkdir(parents=True, exist_ok=True)
    watch = StallWatch()
    session = Session(args)
    code = 0
    try:
        session.run()
    except Exception as error:
        session.result["error"] = f"{type(error).__name__}: {error}"
        code = 1
    finally:
        watch.running = False
        session.stop()
        session.result["stalls"] = [round(ms) for _, ms in watch.stalls]
        Path(args.out).write_text(json.dumps(session.result, indent=1))
    return code


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--relay", "--host-bin", "--plugin", "--work", "--out"):
        ap.add_argument(name, required=True)
    ap.add_argument("--seconds", type=float, default=60, help="how long the listeners listen")
    ap.add_argument("--listeners", type=int, default=200, help="HTTP listeners of the Icecast servers")
    ap.add_argument("--browsers", type=int, default=1, help="WebSocket browsers of the opus relay's page")
    ap.add_argument("--live-listeners", type=int, default=0, help="more listeners of the opus relay's /live.*")
    ap.add_argument("--formats", default="opus,mp3,flac", help="the mounts published, one reruduz-web each")
    ap.add_argument("--fault-at", type=float, default=0.4,
                    help="when the master Icecast is killed, as a share of --seconds (0: never)")
    ap.add_argument("--burst-size", type=int, default=32768)
    ap.add_argument("--queue-size", type=int, default=1048576)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if any(f not in FORMATS for f in args.formats.split(",")):
        ap.error(f"--formats: some of {','.join(FORMATS)}")
    if args.inside:
        return inside(args)
    return wifi_link.run_in_own_namespace(Path(__file__).resolve(), sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
