#!/usr/bin/env python3
"""A listener of an encoded stream over HTTP (an Icecast mount, or the relay's
/live.*): keeps the bytes, and decodes them as they arrive (ffmpeg, as
unbuffered as it goes), noting when each decoded stretch came out. With the
host's block times, that gives the latency from the host's block to the
audio a player plays from it.

usage: encoded_listener.py URL --seconds S --out RECEIVED.{opus,mp3,flac} [--times TIMES.json]
"""
import argparse
import json
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import numpy as np

RATE = 48000
CHANNELS = 2


def _open(url, timeout):
    parts = urlsplit(url)
    connection = socket.create_connection((parts.hostname, parts.port or 80), timeout=timeout)
    request = f"GET {parts.path or '/'} HTTP/1.0\r\nHost: {parts.hostname}\r\nUser-Agent: reruduz-listener\r\n\r\n"
    connection.sendall(request.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = connection.recv(4096)
        if not piece:
            raise ConnectionError(f"{url}: the server closed before its answer")
        head += piece
    status_line = head.split(b"\r\n", 1)[0].decode(errors="replace")
    if " 200" not in status_line:
        raise ConnectionError(f"{url}: {status_line}")
    return connection, head.split(b"\r\n\r\n", 1)[1]


class Decoder:
    """ffmpeg fed as bytes arrive; notes (wall time, frames so far) as decoded audio comes out."""

    def __init__(self, fmt):
        command = ["ffmpeg", "-v", "error", "-fflags", "nobuffer", "-probesize", "32768", "-analyzeduration", "0",
                   "-f", "mp3" if fmt == "mp3" else "ogg", "-i", "pipe:0",
                   "-ac", str(CHANNELS), "-ar", str(RATE), "-f", "f32le", "pipe:1"]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        self.chunks, self.marks = [], []  # marks: (wall seconds, decoded frames so far)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        frames, pending = 0, b""
        while True:
            piece = self.process.stdout.read(4096)
            if not piece:
                return
            pending += piece
            whole = len(pending) // (4 * CHANNELS) * (4 * CHANNELS)
            if whole:
                self.chunks.append(pending[:whole])
                pending = pending[whole:]
                frames += whole // (4 * CHANNELS)
                self.marks.append((time.time(), frames))

    def feed(self, data):
        try:
            self.process.stdin.write(data)
        except BrokenPipeError:
            pass

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait(10)
        self.reader.join(10)
        samples = np.frombuffer(b"".join(self.chunks), dtype="<f4")
        return samples[: len(samples) // CHANNELS * CHANNELS].reshape(-1, CHANNELS), self.marks


def listen(url, seconds, fmt):
    """(bytes received, decoded frames, [(wall time, decoded frames so far)])."""
    connection, first = _open(url, timeout=10)
    decoder = Decoder(fmt)
    received = bytearray(first)
    decoder.feed(first)
    deadline = time.monotonic() + seconds
    connection.settimeout(1)
    try:
        while time.monotonic() < deadline:
            try:
                piece = connection.recv(65536)
            except socket.timeout:
                continue
            if not piece:
                break
            received += piece
            decoder.feed(piece)
    finally:
        connection.close()
    decoded, marks = decoder.close()
    return bytes(received), decoded, marks


def read_block_times(path):
    """{first frame of a host block: wall-clock microseconds when it was written}."""
    times = {}
    for line in Path(path).read_text().splitlines()[1:]:
        frame, micros = line.split(",")
        times[int(frame)] = int(micros)
    return times


def latencies(marks, offset, block_times):
    """Seconds from the host writing a frame to a player hearing it, for the
    last frame of each decoded stretch. The player starts with the first
    stretch and plays on at the rate, waiting only when the next stretch is
    late: what Icecast's burst gives at once stays ahead as the player's
    buffer, as in a real player. `offset`: the played frame of decoded frame 0."""
    starts = np.array(sorted(block_times))
    stamps = np.array([block_times[s] for s in starts]) / 1e6
    out, clock, done = [], None, 0
    for wall, frames in marks:
        begins = wall if clock is None else max(clock, wall)
        clock = begins + (frames - done) / RATE
        done = frames
        played = offset + frames - 1
        block = int(np.searchsorted(starts, played, side="right")) - 1
        if 0 <= block < len(starts):
            out.append(clock - 1 / RATE - (stamps[block] + (played - starts[block]) / RATE))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--out", required=True, help="the bytes received; the extension names the format")
    parser.add_argument("--times", help="where to write when the decoded audio came out (JSON)")
    args = parser.parse_args()
    fmt = Path(args.out).suffix.lstrip(".")
    data, decoded, marks = listen(args.url, args.seconds, fmt)
    Path(args.out).write_bytes(data)
    if args.times:
        Path(args.times).write_text(json.dumps({"marks": marks, "decodedFrames": len(decoded)}))
    print(f"{len(data)} bytes, {len(decoded) / RATE:.1f} s decoded")
    return 0 if len(decoded) else 1


if __name__ == "__main__":
    sys.exit(main())
