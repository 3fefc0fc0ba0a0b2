#!/usr/bin/env python3
"""The web listener when things go wrong, in a browser (--engine: headless
Chromium, or WebKit as in iPhone Safari) against the real plug-in (the demo
host) and the relay:

  relay-restart  the relay is stopped mid-stream and started again on the
                 same port: the page is listening again within 3 s, by itself
  slow-browser   a WebSocket client that reads slowly shares the relay with a
                 page: it loses its oldest packets (the relay counts them)
                 while the page stays bit-exact

usage: browser_faults_test.py --relay PATH --host-bin PATH --plugin PATH
           --work DIR --case CASE [--no-lock] [--engine chromium|webkit]
"""
import socket
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser_listener_test import RELAY_FROM, Failure, Process, Run, bitexact, run_case  # noqa: E402

BACK_WITHIN_SECONDS = 3.0


def listening_and_playing(page, packets_before=0):
    stats = page.stats()
    return stats["state"] == "listening" and stats["packets"] > packets_before, stats


def relay_restart(args):
    with Run(args, host_seconds=25) as run:
        run.start_relay()
        run.start_host()
        page = run.open_page(f"latency={args.latency}", "browser")
        try:
            deadline = time.monotonic() + 10
            while not listening_and_playing(page)[0]:
                if time.monotonic() > deadline:
                    raise Failure(f"the page never started listening: {page.stats()}")
                time.sleep(0.1)
            time.sleep(2)

            # The relay goes away mid-stream (it says "bye" to the plug-in) and
            # comes back on the same port.
            port = run.base_url.rsplit(":", 1)[1]
            run.relay.stop()
            connects_before = page.stats()["connects"]
            restarted = time.monotonic()
            run.relay = Process("relay", [args.relay, "--host", "127.0.0.1", "--from", RELAY_FROM, "--bind",
                                          "127.0.0.1", "--port", port, "--no-advertise", "--no-qr", "--quiet"])

            back = None
            while time.monotonic() - restarted < 10:
                stats = page.stats()
                if stats["connects"] > connects_before and stats["state"] == "listening":
                    packets = stats["packets"]
                    time.sleep(0.2)
                    if page.stats()["packets"] > packets:  # audio flows again
                        back = time.monotonic() - restarted
                        break
                time.sleep(0.05)
        except Failure as failure:
            raise Failure(f"{failure}\n{run.diagnostics()}") from None
        if back is None:
            raise Failure(f"the page did not listen again within 10 s: {page.stats()}\n{run.diagnostics()}")
        if back > BACK_WITHIN_SECONDS:
            raise Failure(f"the page listened again {back:.2f} s after the relay restarted "
                          f"(at most {BACK_WITHIN_SECONDS} s)\n{run.diagnostics()}")
        return f"listening again {back:.2f} s after the relay restarted"


class SlowReader(threading.Thread):
    """A browser on a poor connection: a small receive buffer, 2 KiB read every 100 ms."""

    def __init__(self, base_url):
        super().__init__(daemon=True)
        host, port = base_url.rsplit("/", 1)[1].split(":")
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect((host, int(port)))
        self.sock.sendall(b"GET /ws HTTP/1.1\r\nHost: " + f"{host}:{port}".encode() + b"\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        self.running = True
        self.received = 0

    def run(self):
        while self.running:
            try:
                self.received += len(self.sock.recv(2048))
            except OSError:
                return
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.sock.close()


def slow_browser(args):
    slow = []

    def with_a_slow_reader(run):
        reader = SlowReader(run.base_url)
        reader.start()
        slow.append((reader, run))

    summary = bitexact(args, [("worklet", "Anna")], before_pages=with_a_slow_reader,
                       after_capture=lambda run: check_slow_reader_lost_packets(run, slow[-1][0]))
    for reader, _ in slow:
        reader.stop()
    return summary + "; the slow reader lost packets, the page none"


def check_slow_reader_lost_packets(run, reader):
    browsers = run.status()["browsers"]
    slow = [b for b in browsers if b["name"] != "Anna"]
    if not slow:
        raise Failure(f"the relay does not list the slow reader: {browsers}")
    if slow[0]["droppedPackets"] == 0:
        raise Failure(f"the slow reader lost no packets ({reader.received} bytes read): {browsers}")
    if slow[0]["queuedPackets"] > run.status()["queuePackets"]:
        raise Failure(f"the slow reader's queue exceeds its bound: {browsers}")


CASES = {"relay-restart": relay_restart, "slow-browser": slow_browser}


if __name__ == "__main__":
    sys.exit(run_case(CASES, __doc__))
