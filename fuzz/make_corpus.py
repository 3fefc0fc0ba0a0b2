#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus (corpus/<target>/): the datagrams and
messages worth starting from. Each input is a sequence of items, each one
two length bytes then its bytes (see FuzzInput.h)."""
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent


def item(data):
    return struct.pack(">H", len(data) % 2048) + data


def audio(channels, sequence, frame, first=None):
    """An audio-sized item whose header the fuzzer makes well-formed."""
    header = struct.pack("<II", sequence & 0xFFFFFFFF, frame & 0xFFFFFFFF)
    body = header + bytes(4) + bytes(128 * channels * 4)
    return bytes([0xC0, channels]) + body


def from_(address, port, data):
    return bytes([address]) + struct.pack(">H", port) + item(data)


texts = [b"hello:Anna", b"hello:", b"hello:  spaced  ", b"bye", b"byebye", b"hello:\x00hidden",
         b"\x00hello:zero first", bytes(range(0x80, 0x100)), b"x" * 255, b"x" * 256, b"x" * 300,
         b"hello:" + "Zürich ♫".encode(), b"NAME:studio", b"PING", b"META", b"METAVerse 1"]

def step(selector, port, data, later=0):
    """A client-table step: the sender's selector byte (top bit: the clock
    moves on by `later` tenths of a second), its port, then the item."""
    clock = bytes([later]) if selector & 0x80 else b""
    return bytes([selector]) + struct.pack(">H", port) + clock + item(data)


corpora = {
    "client_table": {
        "texts": b"".join(step(i, 40000 + i, t) for i, t in enumerate(texts)),
        "cap": b"".join(step(i % 64, 50000, b"hello:n%d" % i) for i in range(64))
               + b"".join(step(64 + i, 50001, b"hello:late") for i in range(8)),
        "bye_and_back": step(1, 1, b"hello:a") + step(1, 1, b"bye") + step(1, 2, b"hello:b") + step(2, 3, b"bye"),
        "timeout": step(1, 1, b"hello:a") + step(2, 1, b"hello:b") + step(0x81, 1, b"hello:a", 30)
                   + step(0xC1, 1, b"hello:a", 30),
        "lines": step(3, 7, b"hello:Anna\nBen") + step(4, 7, b"hello:") + step(5, 7, b"hello:\r\x7f"),
    },
    "inbound_datagrams": {
        "texts": b"".join(from_(i + 1, 40000 + i, t) for i, t in enumerate(texts)),
        "cap": b"".join(from_(i % 256, 50000, b"hello:n%d" % i) for i in range(70)),
        "bye_and_back": from_(1, 1, b"hello:a") + from_(1, 1, b"bye") + from_(1, 2, b"hello:b"),
    },
    "listener_datagrams": {
        "texts": b"".join(b"\x01" + item(t) for t in texts),
        "stereo_run": b"".join(b"\x03" + audio(2, s, s * 128) for s in range(8)),
        "wrap": b"".join(b"\x03" + audio(2, s, s * 128) for s in range(2**32 - 3, 2**32 + 3)),
        "restart": b"".join(b"\x03" + audio(2, s, s * 128) for s in (5, 6, 7, 0, 1, 2)),
        "channels": b"".join(b"\x03" + audio(c, s, s * 128) for s, c in enumerate([1, 2, 3, 255, 2, 2])),
        "gap": b"".join(b"\x03" + audio(1, s, s * 128) for s in (0, 1, 9, 10, 4)),
    },
    "browser_messages": {
        "names": b"".join(item(t) for t in [b'{"type":"name","name":"Anna"}', b'{"type":"name","name":42}',
                                             b'{"type":"name","name":"' + b"x" * 2000 + b'"}',
                                             b'{"type":"hello"}', b"[1,2,3]", b"\xff\xfe{}",
                                             b'{"type":"name","name":"A\x00B"}', b'{"n":7E88}']),
    },
    "region_file": {
        "plain": b"Verse 1\n", "spaces": b"   \n\t", "latin1": bytes(range(0x80, 0x100)),
        "zero": b"Chorus\x00hidden", "long": b"x" * 300,
    },
}

for target, files in corpora.items():
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)
print("wrote", sum(len(f) for f in corpora.values()), "seed inputs")
