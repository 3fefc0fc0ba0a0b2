#!/usr/bin/python3
"""Behaviour of the emulated Wi-Fi link (wifi_link.py): real sockets, a real
network namespace, real nftables. The socket cases run inside a namespace of
their own: the script runs itself there with --inside. Timing bounds are
generous on purpose (this VM stalls threads for up to ~150 ms): they tell a
hold from no hold, never measure speed.

usage: wifi_link_test.py [--case SUBSTRING]     (exit 77: cannot make namespaces)
"""
import hashlib
import itertools
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wifi_link as wl  # noqa: E402

TOOL = os.path.join(HERE, "wifi_link.py")
OUTSIDE, INSIDE = [], []


def case(where):
    def register(fn):
        where.append(fn)
        return fn
    return register


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def eventually(predicate, timeout_s=3.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def link_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith("wifi-link")]


def big_receive_buffer(sock, size=32 << 20):
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, size)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


def udp_socket(port=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    big_receive_buffer(sock)
    sock.bind(("127.0.0.1", port))
    return sock


# Numbered records: sequence number, send time (time.monotonic), padding.
RECORD = struct.Struct("!Id")


def record(seq, size):
    return RECORD.pack(seq, time.monotonic()).ljust(size, b".")


class Arrivals:
    """Collects (seq, sent, arrived) of records read from a socket in a thread."""

    def __init__(self, sock, size, stream, expect=None, timeout_s=6.0):
        self.items, self.eof_at, self.error = [], None, None
        self._sock, self._size, self._stream, self._expect = sock, size, stream, expect
        self._deadline = time.monotonic() + timeout_s
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        buffer = b""
        try:
            while time.monotonic() < self._deadline:
                if self._expect is not None and len(self.items) >= self._expect:
                    return
                self._sock.settimeout(max(0.05, self._deadline - time.monotonic()))
                data = self._sock.recv(1 << 16)
                now = time.monotonic()
                if self._stream and not data:
                    self.eof_at = now
                    return
                buffer = buffer + data if self._stream else data
                while len(buffer) >= self._size:
                    seq, sent = RECORD.unpack_from(buffer)
                    self.items.append((seq, sent, now))
                    buffer = buffer[self._size:] if self._stream else b""
        except OSError as error:  # a timeout too: the checks say what is missing
            self.error = error

    def join(self):
        self._thread.join(10)
        return self


def send_records(send, count, size, interval_s):
    for seq in range(count):
        send(record(seq, size))
        time.sleep(interval_s)


def check_held_records(items, window, what):
    """Records sent inside WINDOW (absolute) arrive after it, close together;
    returns (arrival spread, send spread) of those records."""
    start, end = window
    inside = [(sent, arrived) for _, sent, arrived in items if start < sent < end]
    check(len(inside) >= 5, f"{what}: only {len(inside)} records were sent during the hold")
    early = [a - end for s, a in inside if a < end - 0.001]
    check(not early, f"{what}: {len(early)} records sent during the hold arrived before its end")
    send_spread = inside[-1][0] - inside[0][0]
    arrival_spread = max(a for _, a in inside) - min(a for _, a in inside)
    check(arrival_spread < 0.5 * send_spread,
          f"{what}: no burst: held records arrived over {arrival_spread:.3f} s, "
          f"sent over {send_spread:.3f} s")
    return arrival_spread, send_spread


def check_whole_in_order(items, count, what):
    seqs = [seq for seq, _, _ in items]
    check(seqs == list(range(count)),
          f"{what}: expected records 0..{count - 1} in order, got {len(seqs)} records"
          f" (first out of place: {next((i for i, s in enumerate(seqs) if s != i), None)})")


# ---------------------------------------------------------------------------
# Schedules and profiles (no sockets)

@case(OUTSIDE)
def schedules_repeat_for_a_seed():
    run = lambda *a: subprocess.run([sys.executable, TOOL, "schedule", *a], capture_output=True,
                                    text=True, check=True).stdout
    first = run("--profile", "bad Wi-Fi", "--seed", "7", "--seconds", "120")
    check(first == run("--profile", "bad Wi-Fi", "--seed", "7", "--seconds", "120"),
          "the same seed gave another schedule")
    check(first != run("--profile", "bad Wi-Fi", "--seed", "8", "--seconds", "120"),
          "another seed gave the same schedule")
    windows = json.loads(first)["windows"]
    check(windows == [[round(s, 6), round(h, 6)] for s, h in wl.schedule("bad Wi-Fi", 7, 120)[0]],
          "the command and the module disagree")
    # A sequence starts with the very windows of its first profile.
    alone = wl.schedule("busy Wi-Fi", 3, 60)[0]
    in_sequence = list(itertools.takewhile(
        lambda w: w[0] < 60, wl.link_windows([("busy Wi-Fi", 60), ("bad Wi-Fi", None)], 3)))
    check(alone == in_sequence, "a sequence changed its first profile's windows")


PROFILE_TABLE = [
    # name, loss, hold range, start-to-start spacing, windows expected over 300 s
    ("clean LAN", 0.0, None, None, (0, 0)),
    ("busy Wi-Fi", 1.0, (0.020, 0.150), (2.0, 5.0), (60, 150)),
    ("bad Wi-Fi", 5.0, (0.020, 0.300), (1.0, 4.0), (75, 300)),
]


@case(OUTSIDE)
def profile_windows_obey_their_table():
    for name, loss, holds, spacing, count_range in PROFILE_TABLE:
        for seed in range(5):
            windows, percent = wl.schedule(name, seed, 300)
            check(percent == loss, f"{name}: loss {percent}, expected {loss}")
            check(count_range[0] <= len(windows) <= count_range[1],
                  f"{name} seed {seed}: {len(windows)} windows in 300 s")
            if not windows:
                continue
            starts = [0.0] + [s for s, _ in windows]
            gaps = [b - a for a, b in zip(starts, starts[1:])]
            check(all(spacing[0] <= g <= spacing[1] for g in gaps),
                  f"{name}: spacing {min(gaps):.3f}-{max(gaps):.3f} s outside {spacing}")
            lengths = [h for _, h in windows]
            check(all(holds[0] <= h <= holds[1] for h in lengths),
                  f"{name}: holds {min(lengths):.3f}-{max(lengths):.3f} s outside {holds}")
    check(wl.schedule("roaming", 1, 300) == ([(10.0, 1.0)], 0.0), "roaming: one 1 s stall at 10 s")
    check(wl.schedule("roaming", 1, 300, stall_at=2.5)[0] == [(2.5, 1.0)], "roaming: stall time")
    # Busy for 60 s, then clean: spikes stop, loss goes to 0 at 60 s.
    steps = [("busy Wi-Fi", 60), ("clean LAN", None)]
    windows = list(wl.link_windows(steps, 1))
    check(windows and all(s < 60 for s, _ in windows), "spikes went on after the link turned clean")
    check(wl.loss_changes(steps) == [(0.0, 1.0), (60.0, 0.0)], "loss changes of a sequence")
    roam = list(wl.link_windows([("clean LAN", 5), ("roaming", None)], 1, stall_at=2))
    check(roam == [(7.0, 1.0)], f"roaming after 5 s of clean LAN: {roam}")


@case(OUTSIDE)
def bad_input_is_refused_clearly():
    errors = [
        (lambda: wl.schedule("good Wi-Fi", 1, 10), "unknown profile"),
        (lambda: wl.check_steps([("busy Wi-Fi", None), ("clean LAN", None)]), "needs a duration"),
        (lambda: wl.check_steps([("busy Wi-Fi", 0)]), "more than 0"),
        (lambda: wl.set_loss("x", 150, udp_dport=1), "0-100"),
        (lambda: wl.set_loss("x", 5), "needs a port"),
        (lambda: wl.set_loss("x", 5, udp_dport=70000), "port number"),
        (lambda: wl.UdpHoldingProxy(1, "127.0.0.1", 2, hold="both"), "to_client"),
        # Never the firewall of the machine itself.
        (lambda: wl.set_loss(None, 5, udp_dport=17394), "root namespace"),
    ]
    for call, words in errors:
        try:
            call()
        except (ValueError, RuntimeError) as error:
            check(words in str(error), f"error {error!r} does not say {words!r}")
        else:
            raise AssertionError(f"no error where one says {words!r}")
    cli = [
        (["schedule", "--profile", "good Wi-Fi"], "unknown profile"),
        (["run", "--profile", "clean LAN", "--tcp", "17400", "--", "true"], "LISTEN_PORT:TARGET_PORT"),
        (["run", "--profile", "clean LAN", "--udp", "1:nowhere:2", "--", "true"], "--udp"),
        (["run", "--profile", "clean LAN", "--tcp", "1:2"], "needs a COMMAND"),
        (["run", "--profile", "clean LAN", "--then", "roaming", "--", "true"], "go together"),
    ]
    for argv, words in cli:
        done = subprocess.run([sys.executable, TOOL, *argv], capture_output=True, text=True, timeout=30)
        check(done.returncode == 2 and words in done.stderr,
              f"{argv}: exit {done.returncode}, stderr {done.stderr.strip()[-200:]!r}")


# ---------------------------------------------------------------------------
# The namespace and what the command leaves behind

def our_namespaces(pid):
    return [n for n in wl._netns_names() if n.startswith(f"reruduz-wifi-{pid}-")]


@case(OUTSIDE)
def namespace_is_removed_with_what_runs_in_it():
    for raises in (False, True):
        sleeper = None
        try:
            with wl.Namespace() as ns:
                check(ns.name in wl._netns_names(), "the namespace was not made")
                lo = ns.run(["ip", "-o", "link", "show", "lo"], capture_output=True, text=True).stdout
                check("UP" in lo, f"lo is not up: {lo}")
                sleeper = ns.popen(["sleep", "60"])
                if raises:
                    raise KeyError("boom")
        except KeyError:
            pass
        check(ns.name not in wl._netns_names(), f"{ns.name} left (raises={raises})")
        check(eventually(lambda: sleeper.poll() is not None), "a process in the namespace survived")


@case(OUTSIDE)
def namespace_is_removed_on_sigterm():
    script = ("import sys, time; sys.path.insert(0, %r); import wifi_link as wl\n"
              "with wl.Namespace() as ns:\n"
              "    p = ns.popen(['sleep', '60'])\n"
              "    print(ns.name, p.pid, flush=True)\n"
              "    time.sleep(60)\n" % HERE)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    name, sleeper = child.stdout.readline().split()
    child.send_signal(signal.SIGTERM)
    code = child.wait(15)
    check(code == 128 + signal.SIGTERM, f"exit {code} on SIGTERM")
    check(name not in wl._netns_names(), f"{name} left after SIGTERM")
    check(eventually(lambda: not wl._pid_alive(int(sleeper))), "the sleeper survived SIGTERM")


@case(OUTSIDE)
def namespace_of_a_killed_run_is_swept():
    dead = next(p for p in range(4000000, 4100000) if not wl._pid_alive(p))
    stale = f"reruduz-wifi-{dead}-0"
    subprocess.run(["ip", "netns", "add", stale], check=True)
    try:
        with wl.Namespace():
            check(stale not in wl._netns_names(), "a dead run's namespace was kept")
    finally:
        subprocess.run(["ip", "netns", "del", stale], capture_output=True)


CLIENT = r"""
import socket, threading, time
# The "relay" and the "plug-in" behind the link, and a client through it.
srv = socket.create_server(("127.0.0.1", 17395))
def relay():
    c, _ = srv.accept()
    for _ in range(60):
        c.sendall(b"r" * 500); time.sleep(0.01)
    c.close()
threading.Thread(target=relay, daemon=True).start()
plugin = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); plugin.bind(("127.0.0.1", 17501))
listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); listener.settimeout(3)
listener.sendto(b"hello:phone", ("127.0.0.1", 17500))
_, back = plugin.recvfrom(100)
for i in range(20):
    plugin.sendto(b"audio%d" % i, back)
got = [listener.recv(100) for _ in range(20)]
c = socket.create_connection(("127.0.0.1", 17400))
n = 0
while (d := c.recv(65536)):
    n += len(d)
assert n == 30000 and got == [b"audio%d" % i for i in range(20)], (n, got[:3])
raise SystemExit(EXIT)
"""


@case(OUTSIDE)
def run_command_reports_counts_and_leaves_nothing():
    runs = [  # extra options, command's exit, expected exit, words on stderr
        ([], 0, 0, None),
        ([], 3, 3, None),
        (["--tcp", "17400:17396"], 0, 2, "did not start"),  # 17400 taken twice
    ]
    for extra, exit_code, expected, words in runs:
        proc = subprocess.Popen(
            [sys.executable, TOOL, "run", "--profile", "roaming", "--stall-at", "0.3", "--seed", "1",
             "--tcp", "17400:17395", "--udp", "17500:127.0.0.1:17501", "--loss-udp-port", "17500",
             *extra, "--", sys.executable, "-c", CLIENT.replace("EXIT", str(exit_code))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=60)
        check(proc.returncode == expected, f"{extra}: exit {proc.returncode}: {err[-600:]}")
        check(not our_namespaces(proc.pid), f"{extra}: namespace left: {our_namespaces(proc.pid)}")
        if words:
            check(words in err, f"{extra}: stderr does not say {words!r}: {err[-300:]}")
            continue
        report = json.loads(err.strip().splitlines()[-1])
        check(report["exit_code"] == exit_code, f"report: {report}")
        tcp, udp = report["proxies"]
        check(tcp["kind"] == "tcp" and tcp["connections"] == 1 and tcp["bytes_down"] == 30000,
              f"tcp counts: {tcp}")
        check(tcp["held_windows"] == 1 and tcp["bytes_held"] > 0 and tcp["longest_hold_s"] > 0.3,
              f"the stall held nothing: {tcp}")
        check(udp["kind"] == "udp" and udp["datagrams_to_client"] == 20, f"udp counts: {udp}")
        check(report["nft_dropped"] == {"udp": 0, "tcp": 0}, f"roaming dropped: {report}")


# ---------------------------------------------------------------------------
# Inside the namespace: loss

LOSS_TABLE = [  # percent, datagrams, allowed share of lost ones
    (5.0, 5000, (0.03, 0.07)),
    (0.0, 5000, (0.0, 0.0)),
]


@case(INSIDE)
def udp_loss_share_is_what_was_asked():
    results = []
    for percent, count, (low, high) in LOSS_TABLE:
        receiver = udp_socket(17394)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            wl.set_loss(None, percent, udp_dport=17394)
            for seq in range(count):  # never fails: the drop is on the receiving side
                sender.sendto(record(seq, 64), ("127.0.0.1", 17394))
            arrivals = Arrivals(receiver, 64, stream=False, expect=count, timeout_s=1.0).join()
            dropped = wl.loss_counters(None)["udp"]
        finally:
            wl.clear_loss(None)
            receiver.close()
            sender.close()
        seqs = [s for s, _, _ in arrivals.items]
        check(seqs == sorted(set(seqs)), f"{percent} %: duplicated or reordered datagrams")
        lost = count - len(seqs)
        check(lost == dropped, f"{percent} %: {lost} lost but nftables dropped {dropped}")
        check(low <= lost / count <= high, f"{percent} %: {lost / count:.2%} lost")
        results.append(f"{percent:g} %: {lost / count:.2%} lost")
    return ", ".join(results)


@case(INSIDE)
def tcp_stream_survives_loss_and_a_hold():
    # 5 % of the proxy's segments towards the client dropped, one hold on top:
    # the kernel retransmits, the stream arrives whole and in order.
    count, size = 2000, 200
    server = socket.create_server(("127.0.0.1", 17395))
    wl.set_loss(None, 5.0, tcp_sport=17400)
    t0 = time.monotonic()
    try:
        with wl.TcpHoldingProxy(17400, 17395, [(0.5, 0.4)], t0=t0) as proxy:
            client = socket.create_connection(("127.0.0.1", 17400))
            conn, _ = server.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            arrivals = Arrivals(client, size, stream=True, timeout_s=30)
            send_records(conn.sendall, count, size, 0.0005)
            conn.close()
            arrivals.join()
            client.close()
            dropped = wl.loss_counters(None)["tcp"]
            stats = proxy.stats()
    finally:
        wl.clear_loss(None)
        server.close()
    check_whole_in_order(arrivals.items, count, "stream under loss")
    check(arrivals.eof_at is not None, "the close did not reach the client")
    check(dropped > 0, "nftables dropped no TCP segment")
    check(stats["held_windows"] == 1, f"the hold caught nothing: {stats}")
    return f"{dropped} segments dropped and retransmitted"


# ---------------------------------------------------------------------------
# Inside the namespace: holds

HOLD = (0.3, 0.5)  # start, length: relative to the proxy's start


@case(INSIDE)
def udp_hold_releases_everything_in_order_as_a_burst():
    notes = []
    for held in ("to_client", "to_target"):
        count, interval = 200, 0.005
        plugin, listener = udp_socket(17394), udp_socket()
        t0 = time.monotonic()
        window = (t0 + HOLD[0], t0 + sum(HOLD))
        with wl.UdpHoldingProxy(17500, "127.0.0.1", 17394, [HOLD], t0=t0, hold=held) as proxy:
            listener.sendto(b"hello:phone", ("127.0.0.1", 17500))
            plugin.settimeout(3)
            _, via_proxy = plugin.recvfrom(100)
            # The numbered stream takes the held direction; pings take the other.
            if held == "to_client":
                stream_from, stream_to = (lambda d: plugin.sendto(d, via_proxy)), listener
                ping_from, ping_to = (lambda d: listener.sendto(d, ("127.0.0.1", 17500))), plugin
            else:
                stream_from, stream_to = (lambda d: listener.sendto(d, ("127.0.0.1", 17500))), plugin
                ping_from, ping_to = (lambda d: plugin.sendto(d, via_proxy)), listener
            stream = Arrivals(stream_to, 100, stream=False, expect=count)
            pings = Arrivals(ping_to, 100, stream=False, expect=50)
            pinger = threading.Thread(target=send_records, args=(ping_from, 50, 100, 0.02))
            pinger.start()
            send_records(stream_from, count, 100, interval)
            stream.join(), pings.join(), pinger.join()
            stats = proxy.stats()
        plugin.close(), listener.close()
        check_whole_in_order(stream.items, count, f"{held}: stream")
        arrival_spread, send_spread = check_held_records(stream.items, window, f"{held}: stream")
        check_whole_in_order(pings.items, 50, f"{held}: pings")
        passed = [a for _, s, a in pings.items if window[0] < s < window[0] + 0.25]
        check(passed and all(a < window[1] for a in passed),
              f"{held}: the other direction was held too")
        check(stats["held_windows"] == 1 and stats["datagrams_held"] >= 0.8 * HOLD[1] / interval,
              f"{held}: counts {stats}")
        check(HOLD[1] * 0.6 < stats["longest_hold_s"] < HOLD[1] + 0.3, f"{held}: {stats}")
        notes.append(f"{held}: {stats['datagrams_held']} held, sent over {send_spread * 1000:.0f} ms, "
                     f"released within {arrival_spread * 1000:.1f} ms")
    return "; ".join(notes)


@case(INSIDE)
def tcp_hold_keeps_each_connection_whole_both_ways():
    connections, size = 3, 100
    # The server ends, and closes, inside the hold; the clients go on sending after it.
    down_count, up_count, interval = 60, 150, 0.01
    server = socket.create_server(("127.0.0.1", 17395), backlog=16)
    server.settimeout(5)
    upstream = []

    def serve_one(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reading = Arrivals(conn, size, stream=True)
        send_records(conn.sendall, down_count, size, interval)
        conn.shutdown(socket.SHUT_WR)
        upstream.append(reading.join())
        conn.close()

    def accept_all():
        workers = [threading.Thread(target=serve_one, args=(server.accept()[0],))
                   for _ in range(connections)]
        [w.start() for w in workers]
        [w.join() for w in workers]

    def client_one(results):
        sock = socket.create_connection(("127.0.0.1", 17400))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reading = Arrivals(sock, size, stream=True)
        send_records(sock.sendall, up_count, size, interval)
        reading.shut_at = time.monotonic()
        sock.shutdown(socket.SHUT_WR)
        results.append(reading.join())
        sock.close()

    t0 = time.monotonic()
    window = (t0 + HOLD[0], t0 + sum(HOLD))
    downstream = []
    with wl.TcpHoldingProxy(17400, 17395, [HOLD], t0=t0) as proxy:
        acceptor = threading.Thread(target=accept_all)
        acceptor.start()
        clients = [threading.Thread(target=client_one, args=(downstream,)) for _ in range(connections)]
        [c.start() for c in clients]
        [c.join() for c in clients]
        acceptor.join()
        check(eventually(lambda: proxy.stats()["connections_open"] == 0), "connections left open")
        stats = proxy.stats()
    server.close()
    check(len(downstream) == len(upstream) == connections, "a connection went missing")
    for i, got in enumerate(downstream):
        check_whole_in_order(got.items, down_count, f"connection {i} downstream")
        check_held_records(got.items, window, f"connection {i} downstream")
        gap = max(b[2] - a[2] for a, b in zip(got.items, got.items[1:]))
        check(gap > 0.6 * HOLD[1], f"connection {i}: no gap covering the hold (longest {gap:.3f} s)")
        check(got.eof_at is not None and window[1] - 0.001 <= got.eof_at < got.shut_at,
              f"connection {i}: the server's close did not come after the held data, "
              f"before the client's own")
    for i, got in enumerate(upstream):
        check_whole_in_order(got.items, up_count, f"connection {i} upstream")
        passed = [a for _, s, a in got.items if window[0] < s < window[0] + 0.25]
        check(passed and all(a < window[1] for a in passed), f"connection {i}: upstream was held")
        check(got.eof_at is not None, f"connection {i}: the client's close did not reach the server")
    check(stats["connections"] == connections and stats["held_windows"] == 1
          and stats["bytes_up"] == connections * up_count * size, f"counts: {stats}")
    return f"longest hold {stats['longest_hold_s'] * 1000:.0f} ms, {stats['bytes_held']} bytes held"


def read_to_end(sock):
    sock.settimeout(3)
    data = b""
    while chunk := sock.recv(1000):
        data += chunk
    return data


@case(INSIDE)
def tcp_close_and_reset_reach_the_other_side():
    server = socket.create_server(("127.0.0.1", 17395))
    with wl.TcpHoldingProxy(17400, 17395) as proxy:
        for first in ("client", "server"):
            # One side half-closes; the other sees the end, answers and closes.
            client = socket.create_connection(("127.0.0.1", 17400))
            conn, _ = server.accept()
            closer, other = (client, conn) if first == "client" else (conn, client)
            closer.sendall(b"last words")
            closer.shutdown(socket.SHUT_WR)
            check(read_to_end(other) == b"last words", f"{first}'s close did not come through")
            other.sendall(b"answer")
            other.close()
            check(read_to_end(closer) == b"answer", f"the answer to {first}'s close was lost")
            closer.close()
        # A reset (close with unread data or linger 0) resets the other side too.
        client = socket.create_connection(("127.0.0.1", 17400))
        conn, _ = server.accept()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        try:
            ended = read_to_end(conn) == b""
        except ConnectionResetError:
            ended = True
        conn.close()
        check(ended, "the client's reset did not end the server's connection")
        check(eventually(lambda: proxy.stats()["connections_open"] == 0), f"open: {proxy.stats()}")
    server.close()


@case(INSIDE)
def tcp_connection_to_a_closed_port_is_closed():
    with wl.TcpHoldingProxy(17400, 17399) as proxy:  # nothing listens on 17399
        sock = socket.create_connection(("127.0.0.1", 17400))
        sock.settimeout(5)
        try:
            data = sock.recv(10)
        except ConnectionResetError:
            data = b""
        sock.close()
        check(data == b"", f"read {data!r} from a connection that has no target")
        check(proxy.stats()["connect_failures"] == 1, f"counts: {proxy.stats()}")


@case(INSIDE)
def holds_are_bounded_in_memory():
    # UDP: past the cap, later datagrams are dropped and counted.
    plugin, listener = udp_socket(17394), udp_socket()
    with wl.UdpHoldingProxy(17500, "127.0.0.1", 17394, [(0.0, 0.6)], hold_cap_bytes=10_000) as proxy:
        listener.sendto(b"hello", ("127.0.0.1", 17500))
        plugin.settimeout(3)
        _, via_proxy = plugin.recvfrom(100)
        for seq in range(50):
            plugin.sendto(record(seq, 1000), via_proxy)
        got = Arrivals(listener, 1000, stream=False, expect=10, timeout_s=3).join()
        stats = proxy.stats()
    plugin.close(), listener.close()
    check_whole_in_order(got.items, 10, "datagrams within the cap")
    check(stats["datagrams_dropped"] == 40 and stats["peak_held_bytes"] <= 10_000, f"counts: {stats}")
    # TCP: past the cap the proxy stops reading, and nothing is lost.
    payload = os.urandom(2 << 20)
    server = socket.create_server(("127.0.0.1", 17395))
    with wl.TcpHoldingProxy(17400, 17395, [(0.0, 0.6)], hold_cap_bytes=64 << 10) as proxy:
        client = socket.create_connection(("127.0.0.1", 17400))
        conn, _ = server.accept()
        sender = threading.Thread(target=lambda: (conn.sendall(payload), conn.close()))
        sender.start()
        client.settimeout(10)
        received = bytearray()
        while chunk := client.recv(1 << 20):
            received += chunk
        sender.join()
        client.close()
        stats = proxy.stats()
    server.close()
    check(hashlib.sha256(received).digest() == hashlib.sha256(payload).digest(),
          f"stream changed under the cap ({len(received)} of {len(payload)} bytes)")
    check(stats["cap_pauses"] >= 1 and stats["peak_held_bytes"] <= (64 << 10) + (256 << 10),
          f"the cap did not hold: {stats}")


# ---------------------------------------------------------------------------
# Inside the namespace: the link as a whole

def loss_rules():
    return subprocess.run(["nft", "list", "table", "inet", wl.NFT_TABLE],
                          capture_output=True, text=True).stdout


@case(INSIDE)
def link_switches_profile_and_cleans_up():
    link = wl.Link([("bad Wi-Fi", 0.8), ("clean LAN", None)], seed=3,
                   tcp=[(17400, 17395)], udp=[(17500, "127.0.0.1", 17394)], loss_udp_port=17501)
    with link:
        check("udp dport 17501 numgen random mod 10000 < 500" in loss_rules(),
              f"bad Wi-Fi's loss rule missing: {loss_rules()}")
        check(link.profile_now() == "bad Wi-Fi", "first profile")
        check(eventually(lambda: "numgen" not in loss_rules(), 3.0), "the loss stayed after the switch")
        stats = link.stats()
        check(stats["profile"] == "clean LAN" and stats["nft_dropped"] == {"udp": 0, "tcp": 0}
              and [p["kind"] for p in stats["proxies"]] == ["tcp", "udp"], f"stats: {stats}")
    check(wl.NFT_TABLE not in loss_rules(), "the loss table is left")
    check(not link_threads(), f"threads left: {link_threads()}")


@case(INSIDE)
def link_that_fails_to_start_leaves_nothing():
    taken = socket.create_server(("127.0.0.1", 17400))
    try:
        wl.Link([("busy Wi-Fi", None)], tcp=[(17410, 17395), (17400, 17395)],
                loss_udp_port=17501).start()
    except OSError:
        pass
    else:
        raise AssertionError("a link started on a port already taken")
    finally:
        taken.close()
    check(wl.NFT_TABLE not in loss_rules(), "the loss table is left")
    check(not link_threads(), f"threads left: {link_threads()}")


# ---------------------------------------------------------------------------

def run_cases(cases, only, label):
    passed = failed = 0
    for fn in cases:
        if only and only not in fn.__name__:
            continue
        started = time.monotonic()
        try:
            note = fn()
        except Exception as error:  # one case's fault must not hide the others'
            failed += 1
            print(f"FAIL {label}{fn.__name__}: {type(error).__name__}: {error}", flush=True)
        else:
            passed += 1
            print(f"ok   {label}{fn.__name__} ({time.monotonic() - started:.1f} s)"
                  + (f": {note}" if note else ""), flush=True)
    return passed, failed


def main():
    args = sys.argv[1:]
    only = args[args.index("--case") + 1] if "--case" in args else None
    if "--inside" in args:
        check(wl._in_private_netns(), "--inside runs in a namespace of its own")
        passed, failed = run_cases(INSIDE, only, "inside: ")
        print(f"inside: {passed} passed, {failed} failed", flush=True)
        return 1 if failed else 0
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        print("no network namespaces here (they take root): skipped")
        return 77
    started = time.monotonic()
    passed, failed = run_cases(OUTSIDE, only, "")
    with wl.Namespace() as ns:
        inner = ns.popen([sys.executable, os.path.abspath(__file__), "--inside", *args],
                         stdout=subprocess.PIPE, text=True)
        summary = None
        for line in inner.stdout:
            if line.startswith("inside: ") and " passed, " in line:
                summary = line
            else:
                print(line, end="", flush=True)
        inner.wait()
    if summary:
        counts = summary.split(":")[1].replace("passed", "").replace("failed", "").split(",")
        passed, failed = passed + int(counts[0]), failed + int(counts[1])
    else:
        failed += 1
        print(f"FAIL the cases inside the namespace did not finish (exit {inner.returncode})")
    print(f"{time.monotonic() - started:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
