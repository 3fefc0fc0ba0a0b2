#!/usr/bin/env python3
"""A minimal listener for end-to-end checks: registers with the plug-in on
127.0.0.1, collects audio packets for a while, and checks what arrived.

Exit status 0 when a "NAME:" reply came, at least --min-packets valid audio
packets arrived with continuous sequence numbers and the expected channel
count, and (with --expect-silence) every sample was exactly 0.0.

It reads the wire on its own, on purpose, instead of sharing the C++ code:
a second, independent reading of the datagrams (in another language) is what
catches a fault that the plug-in and the listener library would share.
"""
import argparse
import socket
import struct
import sys
import time

HEADER = struct.Struct("<IIHBB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=17394)
    ap.add_argument("--channels", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--min-packets", type=int, default=100)
    ap.add_argument("--expect-silence", action="store_true")
    ap.add_argument("--wait-for-plugin", type=float, default=20.0)
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.25)
    target = ("127.0.0.1", args.port)

    # The host may still be starting: keep saying hello until it answers.
    name = None
    deadline = time.monotonic() + args.wait_for_plugin
    while name is None and time.monotonic() < deadline:
        sock.sendto(b"hello:listen_check", target)
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        if data.startswith(b"NAME:"):
            name = data[5:].decode("utf-8", "replace")
    if name is None:
        print("listen_check: no NAME: reply from the plug-in")
        return 1

    packets, gaps, nonzero = 0, 0, 0
    expected_seq = None
    packet_size = 12 + 512 * args.channels
    end = time.monotonic() + args.seconds
    last_hello = time.monotonic()
    while time.monotonic() < end:
        if time.monotonic() - last_hello > 1.0:
            sock.sendto(b"hello:listen_check", target)
            last_hello = time.monotonic()
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        if data == b"PING" or data.startswith(b"NAME:") or data.startswith(b"META"):
            continue
        if len(data) != packet_size:
            print(f"listen_check: unexpected datagram of {len(data)} bytes")
            return 1
        seq, frames, per_packet, channels, first = HEADER.unpack_from(data)
        if per_packet != 128 or channels != args.channels or frames != (128 * seq) & 0xFFFFFFFF:
            print(f"listen_check: bad header seq={seq} frames={frames} per={per_packet} ch={channels}")
            return 1
        if expected_seq is not None and seq != expected_seq:
            gaps += 1
        expected_seq = (seq + 1) & 0xFFFFFFFF
        packets += 1
        samples = struct.unpack_from(f"<{128 * channels}f", data, 12)
        nonzero += sum(1 for s in samples if s != 0.0)

    sock.sendto(b"bye", target)
    print(f"listen_check: plug-in on '{name}', {packets} packets, {gaps} gaps, {nonzero} non-zero samples")
    ok = packets >= args.min_packets and gaps == 0 and (nonzero == 0 or not args.expect_silence)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
