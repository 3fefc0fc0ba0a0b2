"""A stand-in for the plug-in on a UDP port of 127.0.0.1, for tests of what
the relay and the page do with a stream that the real plug-in cannot be made
to send on demand: a chosen rate and channel count, a new stream at any
moment, a first packet that never arrives.

It answers every "hello..." with "NAME:<name>" and sends its stream to the
latest sender in real time: packets of 128 frames, the 12-byte header
(uint32 sequence, uint32 frame counter, uint16 frames, uint8 channels, uint8
first-packet flag; little-endian) and float32 samples, interleaved.

Frame n of channel c holds (c + ((n % 1024) + 0.5) / 1024) / 64: never zero,
exact in float32, and inside (c/64, (c+1)/64), so a recording tells which
channel each of its channels is (signal_channel()).
"""
import socket
import struct
import threading
import time

import numpy as np

FRAMES_PER_PACKET = 128
PERIOD_FRAMES = 1024


def signal(first_frame, frames, channels):
    n = (first_frame + np.arange(frames)) % PERIOD_FRAMES
    values = (np.arange(channels)[None, :] + (n[:, None] + 0.5) / PERIOD_FRAMES) / 64
    return values.astype("<f4")


def signal_channel(values):
    """The stream channel each sample comes from (-1 for silence)."""
    return np.where(values == 0, -1, np.floor(np.asarray(values, dtype=np.float64) * 64)).astype(int)


class FakePlugin:
    def __init__(self, name="fake-plugin"):
        self.name = name
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.listener = None
        self.stream = None  # rate, channels, start time, frames sent, withheld first packet
        self.streams = 0
        self.held_until = 0
        self.running = True
        self.threads = [threading.Thread(target=self._answer, daemon=True),
                        threading.Thread(target=self._send, daemon=True)]
        for thread in self.threads:
            thread.start()

    def start_stream(self, rate, channels=2, withhold_first=False):
        """A new stream from sequence 0, as when the DAW prepares the plug-in again."""
        with self.lock:
            self.stream = {"rate": rate, "channels": channels, "started": time.monotonic(), "frames": 0,
                           "seq": 0, "withhold_first": withhold_first}
            self.streams += 1

    def hold(self, seconds):
        """The network holds the packets back for a while; then they come at once."""
        with self.lock:
            self.held_until = time.monotonic() + seconds

    def stop_stream(self):
        with self.lock:
            self.stream = None

    def close(self):
        self.running = False
        for thread in self.threads:
            thread.join(timeout=2)
        self.sock.close()

    def _answer(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.split(b"\0", 1)[0]
            if text == b"bye":
                with self.lock:
                    if self.listener == sender:
                        self.listener = None
            elif text:
                with self.lock:
                    self.listener = sender
                self.sock.sendto(b"NAME:" + self.name.encode(), sender)

    def _send(self):
        while self.running:
            with self.lock:
                stream, listener = self.stream, self.listener
                due = []
                if stream and not listener:
                    # Nobody to send to: the stream waits.
                    stream["started"] = time.monotonic() - stream["frames"] / stream["rate"]
                elif stream and time.monotonic() >= self.held_until:
                    # Every packet whose time has come: after a stall, at once.
                    now_frames = (time.monotonic() - stream["started"]) * stream["rate"]
                    while stream["frames"] + FRAMES_PER_PACKET <= now_frames:
                        due.append(self._packet(stream))
            for packet in due:
                if packet is not None:
                    try:
                        self.sock.sendto(packet, listener)
                    except OSError:
                        pass
            time.sleep(0.002)

    @staticmethod
    def _packet(stream):
        seq, frames, channels = stream["seq"], stream["frames"], stream["channels"]
        stream["seq"] += 1
        stream["frames"] += FRAMES_PER_PACKET
        if seq == 0 and stream["withhold_first"]:
            return None
        header = struct.pack("<IIHBB", seq, frames & 0xFFFFFFFF, FRAMES_PER_PACKET, channels, 1 if seq == 0 else 0)
        return header + signal(frames, FRAMES_PER_PACKET, channels).tobytes()
