#!/usr/bin/python3
"""An emulated phone-on-Wi-Fi link for tests and benchmarks.

This kernel has no netem, so the link is made of three parts:
  - a network namespace of the test's own, whose loopback nothing else uses;
  - random loss with nftables inside it (real UDP loss, real TCP retransmits);
  - TCP and UDP forwarding proxies that hold one direction during scheduled
    windows (delay spikes, roaming stalls) and then release it as one burst.
Profiles are seeded schedules, so a run repeats exactly.

As a module: Namespace, set_loss, clear_loss, loss_counters,
TcpHoldingProxy, UdpHoldingProxy, PROFILES, schedule, Link.
As a command:
  wifi_link.py schedule --profile "busy Wi-Fi" --seed 1 --seconds 60
  wifi_link.py run --profile "busy Wi-Fi" --seed 1 [--then "clean LAN" --after 60]
      --tcp 17400:17395 [--udp 17500:127.0.0.1:17501]
      [--loss-udp-port P] [--loss-udp-sport P] [--loss-tcp-port P] [--stall-at S]
      -- COMMAND...
    makes a namespace, applies loss and starts the proxies in it, runs COMMAND
    in it, prints the counts as JSON on stderr and removes everything.
  wifi_link.py proxy (the options of run, no COMMAND): run inside a namespace;
      prints one JSON line when ready, its counts as JSON on stderr at SIGTERM.
"""
import argparse
import asyncio
import atexit
import itertools
import json
import math
import os
import random
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

DEFAULT_HOLD_CAP = 64 << 20
NFT_TABLE = "reruduz_wifi"
_READ_CHUNK = 256 << 10
_BIG_SOCKET_BUFFER = 8 << 20


# ---------------------------------------------------------------------------
# Network namespace

def _in_private_netns():
    """True in a namespace of `ip netns add`, or in one that differs from init's."""
    own = os.stat("/proc/self/ns/net")
    try:
        names = os.listdir("/run/netns")
    except OSError:
        names = []
    for name in names:
        try:
            other = os.stat(os.path.join("/run/netns", name))
        except OSError:
            continue
        if (other.st_dev, other.st_ino) == (own.st_dev, own.st_ino):
            return True
    try:
        return os.stat("/proc/1/ns/net").st_ino != own.st_ino
    except OSError:  # init's namespace cannot be seen: assume it is this one
        return False


def _netns_names():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _pid_alive(pid):
    """True while PID runs; a zombie waiting for its parent has ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _kill_netns_processes(name, children=(), grace_s=2.0):
    """Ends what runs in namespace NAME, and CHILDREN (Popen objects started
    for it, which may not have entered it yet), with SIGTERM, then SIGKILL."""
    def running():
        out = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
        pids = {int(p) for p in out.split() if p.isdigit()}
        pids |= {c.pid for c in children if c.poll() is None}
        pids.discard(os.getpid())
        return [p for p in pids if _pid_alive(p)]

    for sig, wait_s in ((signal.SIGTERM, grace_s), (signal.SIGKILL, 1.0)):
        pids = running()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline and running():
            time.sleep(0.02)


def _delete_netns(name, children=()):
    _kill_netns_processes(name, children)
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


class Namespace:
    """A network namespace named PREFIX-PID-N with its loopback up.

    Deleted, with whatever still runs in it, when the block ends, also on an
    exception or SIGTERM (which this class turns into SystemExit when nobody
    else handles it). Namespaces left by a killed run of the same prefix are
    swept when a new one is made.
    """

    _counter = itertools.count()
    _live = set()
    _hooks_installed = False

    def __init__(self, name_prefix="reruduz-wifi"):
        self.prefix = name_prefix
        self.name = f"{name_prefix}-{os.getpid()}-{next(Namespace._counter)}"
        self._created = False
        self._children = []

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def popen(self, argv, **kw):
        child = subprocess.Popen(self.argv(argv), **kw)
        self._children.append(child)
        return child

    def run(self, argv, **kw):
        return subprocess.run(self.argv(argv), **kw)

    def create(self):
        self._install_hooks()
        self._sweep_stale()
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        self._created = True
        Namespace._live.add(self.name)
        try:
            self.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True)
        except BaseException:
            self.delete()
            raise
        return self

    def delete(self):
        if not self._created:
            return
        # A second SIGTERM must not cut the cleanup short: it waits until after.
        blocked = threading.current_thread() is threading.main_thread()
        if blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        try:
            _delete_netns(self.name, self._children)
            self._children = []
            self._created = False
            Namespace._live.discard(self.name)
        finally:
            if blocked:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.delete()
        return False

    def _sweep_stale(self):
        pattern = re.compile(re.escape(self.prefix) + r"-(\d+)-\d+$")
        for name in _netns_names():
            match = pattern.match(name)
            if match and not _pid_alive(int(match.group(1))):
                _delete_netns(name)

    @classmethod
    def _install_hooks(cls):
        if cls._hooks_installed:
            return
        cls._hooks_installed = True
        atexit.register(lambda: [_delete_netns(n) for n in list(cls._live)])
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL):
            def on_sigterm(signum, frame):
                raise SystemExit(128 + signum)
            signal.signal(signal.SIGTERM, on_sigterm)


# ---------------------------------------------------------------------------
# Loss with nftables

def _nft(ns, script=None, args=("-f", "-")):
    argv = ["nft", *args]
    if ns is None:
        if not _in_private_netns():
            raise RuntimeError("refusing to change the root namespace's nftables: "
                               "run inside a Namespace or pass one")
    else:
        name = ns.name if isinstance(ns, Namespace) else str(ns)
        argv = ["ip", "netns", "exec", name, *argv]
    done = subprocess.run(argv, input=script, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"nft failed: {done.stderr.strip()}")
    return done.stdout


def _check_port(port, what):
    if port is None:
        return None
    if not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError(f"{what} must be a port number 1-65535, not {port!r}")
    return port


def set_loss(ns, percent, udp_dport=None, tcp_sport=None, udp_sport=None):
    """Drops PERCENT of the chosen packets at random inside namespace NS.

    NS is a Namespace, a namespace name, or None for the namespace this process
    runs in. Packets are dropped in the input hook only: loopback traffic
    passes output and input once each, and dropping on input keeps the sender
    unaware, as on a real link (a drop on output fails the sender's send).
    Calling it again replaces the rules in place and keeps the drop counters.
    """
    if not isinstance(percent, (int, float)) or not 0 <= percent <= 100:
        raise ValueError(f"loss percent must be within 0-100, not {percent!r}")
    matches = []
    for port, match, counter in ((udp_dport, "udp dport", "udp_dropped"),
                                 (udp_sport, "udp sport", "udp_dropped"),
                                 (tcp_sport, "tcp sport", "tcp_dropped")):
        if _check_port(port, match) is not None:
            matches.append((f"{match} {port}", counter))
    if not matches:
        raise ValueError("set_loss needs a port to drop: udp_dport, udp_sport or tcp_sport")
    per_10000 = round(percent * 100)
    lines = [f"table inet {NFT_TABLE} {{",
             "  counter udp_dropped { }",
             "  counter tcp_dropped { }",
             "  chain input { type filter hook input priority 0; policy accept; }",
             "}",
             f"flush chain inet {NFT_TABLE} input"]
    if per_10000 > 0:
        lines += [f"add rule inet {NFT_TABLE} input {match} numgen random mod 10000 < {per_10000}"
                  f" counter name {counter} drop" for match, counter in matches]
    _nft(ns, "\n".join(lines) + "\n")


def clear_loss(ns):
    """Removes the loss table; nothing if there is none."""
    if NFT_TABLE in _nft(ns, args=("list", "tables")).split():
        _nft(ns, f"delete table inet {NFT_TABLE}\n")


def loss_counters(ns):
    """Packets dropped so far: {"udp": n, "tcp": n}; zeros without a table."""
    counts = {"udp": 0, "tcp": 0}
    if NFT_TABLE not in _nft(ns, args=("list", "tables")).split():
        return counts
    listing = json.loads(_nft(ns, args=("-j", "list", "counters", "table", "inet", NFT_TABLE)))
    for item in listing.get("nftables", []):
        counter = item.get("counter")
        if counter and counter["name"] in ("udp_dropped", "tcp_dropped"):
            counts[counter["name"][:3]] = counter["packets"]
    return counts


# ---------------------------------------------------------------------------
# Profiles and schedules

@dataclass(frozen=True)
class Profile:
    loss_percent: float = 0.0
    spike_s: tuple = None        # shortest and longest spike
    spike_every_s: tuple = None  # shortest and longest spacing, start to start
    stall_s: float = 0.0         # one stall, at the stall time of the run


PROFILES = {
    "clean LAN": Profile(),
    "busy Wi-Fi": Profile(1.0, (0.020, 0.150), (2.0, 5.0)),
    "bad Wi-Fi": Profile(5.0, (0.020, 0.300), (1.0, 4.0)),
    "roaming": Profile(stall_s=1.0),
}


def profile(name):
    try:
        return PROFILES[name]
    except KeyError:
        raise ValueError(f"unknown profile {name!r}; known: "
                         + ", ".join(repr(n) for n in PROFILES)) from None


def check_steps(steps):
    """Validates [(profile name, seconds or None), ...]; only the last may be None."""
    steps = [(name, None if seconds is None else float(seconds)) for name, seconds in steps]
    if not steps:
        raise ValueError("a link needs at least one profile")
    for i, (name, seconds) in enumerate(steps):
        profile(name)
        if seconds is None and i != len(steps) - 1:
            raise ValueError(f"profile {name!r} needs a duration: another one follows it")
        if seconds is not None and not seconds > 0:
            raise ValueError(f"profile {name!r} must last more than 0 s, not {seconds}")
    return steps


def link_windows(steps, seed, stall_at=10.0):
    """Hold windows (start_s, hold_s) of a sequence of profiles, lazily, in order.

    One generator seeded once: the first profile's windows are the same as
    when it runs alone, and the whole sequence repeats for the same seed.
    """
    rng = random.Random(seed)
    start = 0.0
    for name, seconds in check_steps(steps):
        p = profile(name)
        until = math.inf if seconds is None else start + seconds
        if p.stall_s and start + stall_at < until:
            yield (start + stall_at, p.stall_s)
        if p.spike_s:
            t = start
            while True:
                t += rng.uniform(*p.spike_every_s)
                hold = rng.uniform(*p.spike_s)
                if t >= until:
                    break
                yield (t, hold)
        start = until


def loss_changes(steps):
    """[(at_s, loss_percent), ...] of a sequence of profiles."""
    changes, start = [], 0.0
    for name, seconds in check_steps(steps):
        changes.append((start, profile(name).loss_percent))
        start += seconds or 0.0
    return changes


def schedule(name, seed, seconds, stall_at=10.0):
    """(windows that start within SECONDS, loss percent) of one profile."""
    windows = itertools.takewhile(lambda w: w[0] < seconds,
                                  link_windows([(name, None)], seed, stall_at))
    return list(windows), profile(name).loss_percent


class HoldClock:
    """Says whether a moment lies in a hold window. Windows come lazily, in
    start order, relative to T0 (time.monotonic); overlapping ones merge."""

    def __init__(self, windows, t0):
        self._source = iter(windows)
        self._t0 = t0
        self._next = self._take()
        self._start = self._end = None
        self.index = -1
        self._advance()

    def _take(self):
        for start, hold in self._source:
            if hold > 0:
                return (self._t0 + start, self._t0 + start + hold)
        return None

    def _advance(self):
        if self._next is None:
            self._start = None
            return
        start, end = self._next
        self._next = self._take()
        while self._next is not None and self._next[0] <= end:
            end = max(end, self._next[1])
            self._next = self._take()
        self._start, self._end = start, end
        self.index += 1

    def hold_end(self, now):
        """The end of the window holding NOW, or None when the link is open."""
        while self._start is not None and self._end <= now:
            self._advance()
        if self._start is not None and self._start <= now:
            return self._end
        return None


# ---------------------------------------------------------------------------
# Holding proxies

class _LoopThread:
    """An asyncio loop running in a thread of its own."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)

    def start(self):
        self._thread.start()

    def call(self, coro, timeout=10.0):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self):
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
        self.loop.close()


class _HoldStats:
    """What a proxy held: windows that caught traffic, the longest hold, the peak."""

    def __init__(self, counts):
        self.counts = counts
        counts.update(held_windows=0, bytes_held=0, longest_hold_s=0.0, peak_held_bytes=0)
        self._last_window = None
        self.pending_bytes = 0

    def held(self, clock, size):
        if clock.index != self._last_window:
            self._last_window = clock.index
            self.counts["held_windows"] += 1
        self.counts["bytes_held"] += size

    def released(self, held_since, now):
        self.counts["longest_hold_s"] = max(self.counts["longest_hold_s"], round(now - held_since, 6))

    def add_pending(self, delta):
        self.pending_bytes += delta
        self.counts["peak_held_bytes"] = max(self.counts["peak_held_bytes"], self.pending_bytes)


class _Proxy:
    kind = "proxy"

    def __init__(self, listen_host, listen_port, schedule, hold_cap_bytes, t0):
        self.listen_host = listen_host
        self.port = listen_port
        self.hold_cap_bytes = hold_cap_bytes
        self._schedule = schedule
        self._t0 = t0
        self._thread = None
        self._closed = False
        self.counts = {}
        self._hold = _HoldStats(self.counts)

    def start(self):
        if self._thread:
            raise RuntimeError("proxy already started")
        self._clock = HoldClock(self._schedule, time.monotonic() if self._t0 is None else self._t0)
        self._thread = _LoopThread(f"wifi-link-{self.kind}-{self.port}")
        self._thread.start()
        try:
            self._thread.call(self._open())
        except BaseException:
            self._thread.stop()
            raise
        return self

    def close(self):
        if not self._thread or self._closed:
            return
        self._closed = True
        try:
            self._thread.call(self._shutdown())
        finally:
            self._thread.stop()

    def stats(self):
        return {"kind": self.kind, "port": self.port, **self.counts}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False


class TcpHoldingProxy(_Proxy):
    """Forwards every TCP connection on LISTEN_PORT to TARGET_PORT.

    During a hold window nothing goes from the target to the client; it is
    kept, in order, and written at the window's end in one piece. The client's
    data passes at all times. Past HOLD_CAP_BYTES kept by all connections the
    proxy stops reading from targets (their TCP waits) rather than lose bytes.
    """

    kind = "tcp"

    def __init__(self, listen_port, target_port, schedule=(), *, listen_host="127.0.0.1",
                 target_host="127.0.0.1", hold_cap_bytes=DEFAULT_HOLD_CAP, t0=None):
        super().__init__(listen_host, listen_port, schedule, hold_cap_bytes, t0)
        self.target = (target_host, target_port)
        self.counts.update(connections=0, connections_open=0, connect_failures=0, resets=0,
                           bytes_up=0, bytes_down=0, cap_pauses=0)
        self._tasks = set()

    async def _open(self):
        self._space = asyncio.Event()
        self._space.set()
        self._server = await asyncio.start_server(self._serve, self.listen_host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _shutdown(self):
        self._server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)

    async def _serve(self, client_reader, client_writer):
        self._tasks.add(asyncio.current_task())
        self.counts["connections"] += 1
        self.counts["connections_open"] += 1
        try:
            try:
                target_reader, target_writer = await asyncio.open_connection(*self.target)
            except BaseException as error:
                client_writer.transport.abort()
                if not isinstance(error, OSError):
                    raise
                self.counts["connect_failures"] += 1
                return
            pumps = [asyncio.ensure_future(self._pump_up(client_reader, target_writer)),
                     asyncio.ensure_future(self._pump_down(target_reader, client_writer))]
            try:
                await asyncio.gather(*pumps)
            except BaseException as error:
                # A reset on either side resets the other; so does the proxy closing.
                for pump in pumps:
                    pump.cancel()
                client_writer.transport.abort()
                target_writer.transport.abort()
                if not isinstance(error, OSError):
                    raise
                self.counts["resets"] += 1
            else:
                client_writer.close()
                target_writer.close()
        finally:
            self.counts["connections_open"] -= 1
            self._tasks.discard(asyncio.current_task())

    async def _pump_up(self, reader, writer):
        while data := await reader.read(_READ_CHUNK):
            self.counts["bytes_up"] += len(data)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    async def _pump_down(self, reader, writer):
        loop = asyncio.get_running_loop()
        pending = []
        state = {"size": 0, "held_since": None, "eof": False}
        wake = asyncio.Event()

        async def read_side():
            while True:
                if self._hold.pending_bytes >= self.hold_cap_bytes:
                    self.counts["cap_pauses"] += 1
                    while self._hold.pending_bytes >= self.hold_cap_bytes:
                        self._space.clear()
                        await self._space.wait()
                data = await reader.read(_READ_CHUNK)
                if not data:
                    break
                now = loop.time()
                if self._clock.hold_end(now) is not None:
                    self._hold.held(self._clock, len(data))
                    if state["held_since"] is None:
                        state["held_since"] = now
                pending.append(data)
                state["size"] += len(data)
                self._hold.add_pending(len(data))
                self.counts["bytes_down"] += len(data)
                wake.set()
            state["eof"] = True

        reading = asyncio.ensure_future(read_side())
        reading.add_done_callback(lambda _: wake.set())
        try:
            while True:
                if reading.done() and not state["eof"]:
                    reading.result()  # raises what stopped the reading
                if not pending and not state["eof"]:
                    await wake.wait()
                    wake.clear()
                    continue
                end = self._clock.hold_end(loop.time())
                if end is not None:
                    await asyncio.sleep(max(0.0, end - loop.time()))
                    continue
                if pending:
                    data = b"".join(pending)
                    pending.clear()
                    self._release(state)
                    writer.write(data)
                    await writer.drain()
                    continue
                if writer.can_write_eof():
                    writer.write_eof()
                return
        finally:
            reading.cancel()
            state["held_since"] = None  # abandoned, not delivered
            self._release(state)

    def _release(self, state):
        if state["held_since"] is not None:
            self._hold.released(state["held_since"], self._thread.loop.time())
            state["held_since"] = None
        self._hold.add_pending(-state["size"])
        state["size"] = 0
        if self._hold.pending_bytes < self.hold_cap_bytes:
            self._space.set()


def _enlarge_receive_buffer(sock):
    # Bursts must not overflow the proxy's own sockets while its thread waits.
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, _BIG_SOCKET_BUFFER)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _BIG_SOCKET_BUFFER)


class UdpHoldingProxy(_Proxy):
    """Relays datagrams from clients on LISTEN_PORT to TARGET, and the target's
    answers back, through one socket per client (as a NAT would).

    HOLD names the held direction: "to_client" (default: the plug-in's audio
    towards a listener that registered through the proxy) or "to_target".
    Held datagrams are kept in arrival order and sent together at the
    window's end; past HOLD_CAP_BYTES kept, new ones are dropped and counted.
    """

    kind = "udp"

    def __init__(self, listen_port, target_host, target_port, schedule=(), *,
                 listen_host="127.0.0.1", hold="to_client", hold_cap_bytes=DEFAULT_HOLD_CAP,
                 t0=None, max_clients=1024):
        if hold not in ("to_client", "to_target"):
            raise ValueError(f"hold must be 'to_client' or 'to_target', not {hold!r}")
        super().__init__(listen_host, listen_port, schedule, hold_cap_bytes, t0)
        self.target = (target_host, target_port)
        self.hold = hold
        self.max_clients = max_clients
        self.counts.update(clients=0, clients_refused=0, datagrams_to_target=0,
                           datagrams_to_client=0, datagrams_held=0, datagrams_dropped=0,
                           send_errors=0)
        self._clients = {}
        self._queue = []   # (send, data, arrival)
        self._release_timer = None

    async def _open(self):
        self._loop = asyncio.get_running_loop()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            _enlarge_receive_buffer(self._sock)
            self._sock.bind((self.listen_host, self.port))
        except OSError:
            self._sock.close()
            raise
        self.port = self._sock.getsockname()[1]
        self._loop.add_reader(self._sock, self._from_clients)

    async def _shutdown(self):
        if self._release_timer:
            self._release_timer.cancel()
        for sock in [self._sock, *self._clients.values()]:
            self._loop.remove_reader(sock)
            sock.close()

    def _receive_all(self, sock):
        while True:
            try:
                yield sock.recvfrom(65536, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionRefusedError:
                continue  # the peer's port was closed: an ICMP error, not a datagram

    def _from_clients(self):
        for data, addr in self._receive_all(self._sock):
            out = self._clients.get(addr)
            if out is None:
                if len(self._clients) >= self.max_clients:
                    self.counts["clients_refused"] += 1
                    continue
                out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                _enlarge_receive_buffer(out)
                out.connect(self.target)
                self._clients[addr] = out
                self.counts["clients"] += 1
                self._loop.add_reader(out, self._from_target, out, addr)
            self.counts["datagrams_to_target"] += 1
            self._pass("to_target", out.send, data)

    def _from_target(self, out, addr):
        for data, _ in self._receive_all(out):
            self.counts["datagrams_to_client"] += 1
            self._pass("to_client", lambda d, a=addr: self._sock.sendto(d, a), data)

    def _pass(self, direction, send, data):
        if direction != self.hold:
            self._send(send, data)
            return
        now = self._loop.time()
        end = self._clock.hold_end(now)
        if end is None:
            self._flush()  # a late timer must not let this one overtake the kept ones
            self._send(send, data)
            return
        if self._hold.pending_bytes + len(data) > self.hold_cap_bytes:
            self.counts["datagrams_dropped"] += 1
            return
        self._hold.held(self._clock, len(data))
        self.counts["datagrams_held"] += 1
        self._queue.append((send, data, now))
        self._hold.add_pending(len(data))
        if self._release_timer is None:
            self._release_timer = self._loop.call_at(end, self._on_window_end)

    def _on_window_end(self):
        self._release_timer = None
        end = self._clock.hold_end(self._loop.time())
        if end is not None:
            self._release_timer = self._loop.call_at(end, self._on_window_end)
        else:
            self._flush()

    def _flush(self):
        if not self._queue:
            return
        self._hold.released(self._queue[0][2], self._loop.time())
        queue, self._queue = self._queue, []
        for send, data, _ in queue:
            self._send(send, data)
        self._hold.add_pending(-self._hold.pending_bytes)

    def _send(self, send, data):
        try:
            send(data)
        except OSError:
            self.counts["send_errors"] += 1


# ---------------------------------------------------------------------------
# The link: loss rules and proxies following a sequence of profiles

class Link:
    """Applies a sequence of profiles in the namespace this process runs in.

    STEPS is [(profile name, seconds), ..., (profile name, None)]; TCP is a list
    of (listen_port, target_port), UDP of (listen_port, target_host,
    target_port). Loss needs the ports it applies to (loss_udp_port: UDP to
    that port; loss_udp_sport: UDP from it; loss_tcp_port: TCP from it);
    the rules are replaced in place when the profile changes.
    """

    def __init__(self, steps, seed=1, *, tcp=(), udp=(), loss_udp_port=None,
                 loss_udp_sport=None, loss_tcp_port=None, stall_at=10.0,
                 hold_cap_bytes=DEFAULT_HOLD_CAP):
        self.steps = check_steps(steps)
        self.seed = seed
        self.stall_at = stall_at
        self._loss_ports = {"udp_dport": loss_udp_port, "udp_sport": loss_udp_sport,
                            "tcp_sport": loss_tcp_port}
        self._tcp, self._udp = list(tcp), list(udp)
        self._hold_cap = hold_cap_bytes
        self.proxies = []
        self._stop = threading.Event()
        self._switcher = None
        self.t0 = None

    @property
    def applies_loss(self):
        return any(p is not None for p in self._loss_ports.values())

    def start(self):
        self.t0 = time.monotonic()
        try:
            changes = loss_changes(self.steps)
            if self.applies_loss:
                set_loss(None, changes[0][1], **self._loss_ports)
            for listen, target in self._tcp:
                self.proxies.append(TcpHoldingProxy(listen, target, self._windows(), t0=self.t0,
                                                    hold_cap_bytes=self._hold_cap).start())
            for listen, host, target in self._udp:
                self.proxies.append(UdpHoldingProxy(listen, host, target, self._windows(), t0=self.t0,
                                                    hold_cap_bytes=self._hold_cap).start())
            if self.applies_loss and len(changes) > 1:
                self._switcher = threading.Thread(target=self._switch_loss, args=(changes[1:],),
                                                  name="wifi-link-loss", daemon=True)
                self._switcher.start()
        except BaseException:
            self.stop()
            raise
        return self

    def _windows(self):
        return link_windows(self.steps, self.seed, self.stall_at)

    def _switch_loss(self, changes):
        for at, percent in changes:
            if self._stop.wait(max(0.0, self.t0 + at - time.monotonic())):
                return
            set_loss(None, percent, **self._loss_ports)

    def profile_now(self):
        elapsed = time.monotonic() - self.t0
        start = 0.0
        for name, seconds in self.steps:
            if seconds is None or elapsed < start + seconds:
                return name
            start += seconds
        return self.steps[-1][0]

    def stats(self):
        out = {"profile": self.profile_now(), "elapsed_s": round(time.monotonic() - self.t0, 3),
               "proxies": [p.stats() for p in self.proxies]}
        if self.applies_loss:
            out["nft_dropped"] = loss_counters(None)
        return out

    def stop(self):
        self._stop.set()
        if self._switcher:
            self._switcher.join(10)
        for proxy in self.proxies:
            proxy.close()
        if self.applies_loss and _in_private_netns():
            clear_loss(None)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def run_in_own_namespace(script, argv):
    """Runs `script --inside ARGV...` in a namespace of its own, made and
    removed here; its exit code."""
    with Namespace() as ns:
        return ns.run([sys.executable, str(script), "--inside"] + list(argv)).returncode


# ---------------------------------------------------------------------------
# Command line

def _port(text):
    value = int(text)
    if not 0 < value < 65536:
        raise ValueError(text)
    return value


def _tcp_spec(text):
    try:
        listen, target = text.split(":")
        return (_port(listen), _port(target))
    except ValueError:
        raise argparse.ArgumentTypeError(f"--tcp wants LISTEN_PORT:TARGET_PORT, not {text!r}")


def _udp_spec(text):
    try:
        listen, host, target = text.split(":")
        socket.inet_aton(host)
        return (_port(listen), host, _port(target))
    except (ValueError, OSError):
        raise argparse.ArgumentTypeError(
            f"--udp wants LISTEN_PORT:TARGET_HOST:TARGET_PORT, not {text!r}")


def _profile_name(text):
    try:
        profile(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))
    return text


def _link_options(parser):
    parser.add_argument("--profile", type=_profile_name, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--then", type=_profile_name, help="the profile that follows")
    parser.add_argument("--after", type=float, help="seconds before --then takes over")
    parser.add_argument("--stall-at", type=float, default=10.0,
                        help="seconds from the start of a roaming profile to its stall")


def _steps(args, parser):
    if (args.then is None) != (args.after is None):
        parser.error("--then and --after go together")
    if args.then is None:
        return [(args.profile, None)]
    if not args.after > 0:
        parser.error("--after must be more than 0 seconds")
    return [(args.profile, args.after), (args.then, None)]


def _parser():
    parser = argparse.ArgumentParser(prog="wifi_link.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    sched = sub.add_parser("schedule", help="print a profile's hold windows as JSON")
    _link_options(sched)
    sched.add_argument("--seconds", type=float, default=60.0)
    for mode in ("run", "proxy"):
        p = sub.add_parser(mode, help="run COMMAND over the link in a namespace of its own"
                           if mode == "run" else "run the link in this namespace until SIGTERM")
        _link_options(p)
        p.add_argument("--tcp", type=_tcp_spec, action="append", default=[],
                       metavar="LISTEN:TARGET")
        p.add_argument("--udp", type=_udp_spec, action="append", default=[],
                       metavar="LISTEN:HOST:TARGET")
        p.add_argument("--loss-udp-port", type=_port, help="drop UDP datagrams to this port")
        p.add_argument("--loss-udp-sport", type=_port, help="drop UDP datagrams from this port")
        p.add_argument("--loss-tcp-port", type=_port, help="drop TCP segments from this port")
        p.add_argument("--report", help=argparse.SUPPRESS)
    return parser


def _cmd_schedule(args, parser):
    steps = _steps(args, parser)
    windows = itertools.takewhile(lambda w: w[0] < args.seconds,
                                  link_windows(steps, args.seed, args.stall_at))
    print(json.dumps({
        "seed": args.seed,
        "loss": [[at, pct] for at, pct in loss_changes(steps)],
        "windows": [[round(s, 6), round(h, 6)] for s, h in windows],
    }))
    return 0


def _link_from(args, parser):
    steps = _steps(args, parser)
    link = Link(steps, args.seed, tcp=args.tcp, udp=args.udp, loss_udp_port=args.loss_udp_port,
                loss_udp_sport=args.loss_udp_sport, loss_tcp_port=args.loss_tcp_port,
                stall_at=args.stall_at)
    if not link.applies_loss and any(profile(n).loss_percent for n, _ in steps):
        print("wifi_link: no --loss-udp-port, --loss-udp-sport or --loss-tcp-port: "
              "the profile's loss is not applied", file=sys.stderr)
    return link


def _cmd_proxy(args, parser):
    link = _link_from(args, parser)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    try:
        link.start()
    except (OSError, RuntimeError) as error:
        print(f"wifi_link: {error}", file=sys.stderr)
        return 2
    try:
        print(json.dumps({"ready": True, "ports": [p.port for p in link.proxies]}), flush=True)
        while not stop.wait(0.5):
            pass
        stats = link.stats()
    finally:
        link.stop()
    if args.report:
        with open(args.report, "w") as out:
            json.dump(stats, out)
    else:
        print(json.dumps(stats), file=sys.stderr)
    return 0


def _wait_ready(proc, timeout_s):
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        if sel.select(timeout_s):
            return proc.stdout.readline().strip()
    return ""


def _cmd_run(args, parser, proxy_argv, command):
    _steps(args, parser)
    with tempfile.TemporaryDirectory(prefix="wifi-link-") as tmp, Namespace() as ns:
        report = os.path.join(tmp, "report.json")
        proxy = ns.popen([sys.executable, os.path.abspath(__file__), "proxy", *proxy_argv,
                          "--report", report], stdout=subprocess.PIPE, text=True)
        code = None  # stays None when the command never ran or was interrupted
        try:
            if not _wait_ready(proc=proxy, timeout_s=15).startswith('{"ready"'):
                print("wifi_link: the link did not start", file=sys.stderr)
                return 2
            code = ns.popen(command).wait()
        finally:
            proxy.send_signal(signal.SIGTERM)
            try:
                proxy.wait(15)
            except subprocess.TimeoutExpired:
                proxy.kill()
            if os.path.exists(report):
                with open(report) as f:
                    stats = json.load(f)
                print(json.dumps({"exit_code": code, **stats}), file=sys.stderr)
        return code


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    command = []
    if "--" in argv:
        cut = argv.index("--")
        argv, command = argv[:cut], argv[cut + 1:]
    parser = _parser()
    args = parser.parse_args(argv)
    if args.mode == "schedule":
        return _cmd_schedule(args, parser)
    if args.mode == "proxy":
        if command:
            parser.error("proxy takes no COMMAND")
        return _cmd_proxy(args, parser)
    if not command:
        parser.error("run needs a COMMAND after --")
    return _cmd_run(args, parser, argv[1:], command)


if __name__ == "__main__":
    sys.exit(main())
