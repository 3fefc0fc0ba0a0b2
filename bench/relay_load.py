#!/usr/bin/env python3
"""The web relay under load: its memory (RSS) and CPU with no browser, with
the most browsers it serves reading the stream, after a flood of connections
beyond its limit, and after they have all gone; and what each browser
received. The real plug-in plays in real time (the demo host).

usage: relay_load.py --relay BIN --host-bin BIN --plugin VST3 [--browsers 32] [--seconds 10]
Binds UDP port 17394: run it while nothing else does (scripts/bench.sh does).
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import websocket  # Debian's python3-websocket

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from process_load import cpu_seconds, rss_kib  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reader(threading.Thread):
    """One browser: reads every message, counts audio packets and gaps."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws", timeout=5)
        self.ws.send(f'{{"type":"name","name":"{name}"}}')
        self.packets = self.gaps = 0
        self.last = None
        self.running = True

    def run(self):
        while self.running:
            try:
                opcode, data = self.ws.recv_data()
            except Exception:
                return
            if opcode == websocket.ABNF.OPCODE_BINARY and len(data) >= 12:
                sequence = struct.unpack_from("<I", data)[0]
                if self.last is not None and sequence != (self.last + 1) & 0xFFFFFFFF:
                    self.gaps += 1
                self.last = sequence
                self.packets += 1

    def stop(self):
        self.running = False
        try:
            self.ws.close()
        except Exception:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--host-bin", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--browsers", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    home = tempfile.mkdtemp()
    port = free_port()
    host = subprocess.Popen([args.host_bin, "--plugin", args.plugin, "--seconds", str(args.seconds + 12)],
                            env={**os.environ, "HOME": home}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # From an address of its own: the plug-in keeps one listener per address.
    # Every browser here comes from 127.0.0.1, so one address may take them all.
    relay = subprocess.Popen([args.relay, "--host", "127.0.0.1", "--from", "127.0.0.2", "--port", str(port), "--max-browsers",
                              str(args.browsers), "--max-per-address", str(args.browsers + 1), "--no-advertise", "--no-qr",
                              "--quiet"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    readers = []
    try:
        time.sleep(3)
        rows = [("relaying, no browser", rss_kib(relay.pid))]
        cpu0, t0 = cpu_seconds(relay.pid), time.time()
        time.sleep(2)
        idle_cpu = (cpu_seconds(relay.pid) - cpu0) / (time.time() - t0)

        readers = [Reader(port, f"browser {i + 1}") for i in range(args.browsers)]
        for r in readers:
            r.start()
        time.sleep(1)
        cpu0, t0 = cpu_seconds(relay.pid), time.time()
        time.sleep(args.seconds)
        busy_cpu = (cpu_seconds(relay.pid) - cpu0) / (time.time() - t0)
        rows.append((f"{args.browsers} browsers reading for {args.seconds:.0f} s", rss_kib(relay.pid)))

        flood = []
        for _ in range(1000):
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", port))
                flood.append(s)
            except OSError:
                s.close()
        time.sleep(1)
        rows.append(("+ 1000 silent connections", rss_kib(relay.pid)))
        for s in flood:
            s.close()

        extra = websocket.create_connection(f"ws://127.0.0.1:{port}/ws", timeout=5)
        refused = '"full"' in extra.recv()
        extra.close()

        for r in readers:
            r.stop()
        time.sleep(2)
        rows.append(("all gone", rss_kib(relay.pid)))

        print(f"| relay state | RSS (MiB) |")
        print(f"|---|---|")
        for what, kib in rows:
            print(f"| {what} | {kib / 1024:.1f} |")
        print()
        packets = [r.packets for r in readers]
        print(f"CPU of the relay: {idle_cpu * 100:.1f} % of one core with no browser, "
              f"{busy_cpu * 100:.1f} % with {args.browsers} browsers")
        print(f"packets per browser: min {min(packets)}, max {max(packets)}; "
              f"browsers with a gap: {sum(1 for r in readers if r.gaps)}")
        print(f"browser {args.browsers + 1} told \"full\": {'yes' if refused else 'no'}")
        print(f"machine: {os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}")
    finally:
        for r in readers:
            r.stop()
        relay.terminate()
        relay.wait()
        host.kill()
        host.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
