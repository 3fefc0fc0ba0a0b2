#!/usr/bin/env python3
"""Lines a listener's recording up with what the host played and tells
whether every received sample is bit-exact. Prints the demo's report.

usage: compare.py PLAYED.wav RECEIVED.wav LISTEN.json [--web RENDERED.f32 WEB.json]
(--web: what the web page rendered, and the page's own figures)
"""
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "web"))
from rendered_check import compare, read_float_wav  # noqa: E402
import encoded_check  # noqa: E402
import encoded_listener  # noqa: E402


def line_up(played, received):
    """Offset in frames at which the recording starts within what was played, or None."""
    if len(received) == 0:
        return None
    first = received[0]
    candidates = np.nonzero(np.all(played.view(np.uint32) == first.view(np.uint32), axis=1))[0]
    probe = min(len(received), 1024)
    for offset in candidates:
        window = played[offset:offset + probe]
        if len(window) == probe and np.array_equal(window.view(np.uint32), received[:probe].view(np.uint32)):
            return int(offset)
    return None


def find_drops(played, received, offset, rate):
    """Walks the recording along what was played. Returns the places where
    whole frames are missing from the recording, as (seconds, frames), or
    None when a received frame matches nothing that was played."""
    drops, i, j = [], 0, offset
    p32, r32 = played.view(np.uint32), received.view(np.uint32)
    while i < len(received):
        n = min(len(received) - i, len(played) - j)
        if n <= 0:
            return None
        mismatch = np.nonzero(np.any(p32[j:j + n] != r32[i:i + n], axis=1))[0]
        if len(mismatch) == 0:
            return drops
        i, j = i + mismatch[0], j + mismatch[0]
        ahead = p32[j:j + 2 * int(rate)]
        probe = min(256, len(received) - i)
        candidates = np.nonzero(np.all(ahead == r32[i], axis=1))[0]
        found = next((c for c in candidates if np.array_equal(ahead[c:c + probe], r32[i:i + probe])), None)
        if found is None:
            return None
        drops.append((j / rate, int(found)))
        j += int(found)
    return drops


def web_report(played, rendered_path, stats_path):
    """The web listener's line: what the page rendered against what was
    played. Bit-exact: every rendered frame is a played frame, in order,
    apart from what the page itself counted: single frames dropped or
    repeated to follow the clock, silence while it refilled after an
    underrun, whole packets skipped after a stall."""
    try:
        with open(stats_path) as f:
            stats = json.load(f)
        raw = np.fromfile(rendered_path, dtype="<f4")
    except (OSError, ValueError) as error:
        print(f"web listener:           no result ({error})")
        return False
    channels = played.shape[1]
    rendered = raw[: len(raw) // channels * channels].reshape(-1, channels)
    result = compare(played, rendered)
    exact = (result.matched > 0 and result.altered == 0 and result.backward_jumps == 0
             and result.jumped_over <= stats["skipped"] and (result.silent == 0 or stats["underruns"] > 0)
             and result.dropped <= stats["dropped"] and result.repeated <= stats["repeated"])
    print(f"web listener:           bit-exact {'yes' if exact else 'no'} ({result.matched} frames rendered "
          f"by the page's {stats['player']} player at {stats['contextRate']:.0f} Hz; {result.dropped} dropped and "
          f"{result.repeated} repeated to follow the clock)")
    print(f"                        underruns {stats['underruns']}, latency target {stats['targetMs']:.0f} ms, "
          f"lost packets {stats['lost']}, frames skipped after stalls {stats['skipped']}")
    if not exact:
        print(f"                        {result.summary()}")
    return exact


def icecast_report(played, received_path, times_path, block_times_path, where):
    """The Icecast listener's line: the format, the comparison's measure
    with what was played, and the latency from the host's block to the
    decoded audio at the listener."""
    fmt = Path(received_path).suffix.lstrip(".")
    try:
        data = Path(received_path).read_bytes()
        marks = json.loads(Path(times_path).read_text())["marks"]
        block_times = encoded_listener.read_block_times(block_times_path)
    except (OSError, ValueError, KeyError) as error:
        print(f"icecast listener:       no result ({error})")
        return False
    result = encoded_check.check(played, data, fmt)
    name = {"opus": "Opus", "mp3": "MP3", "flac": "FLAC"}.get(fmt, fmt)
    print(f"icecast listener:       {'ok' if result['ok'] else 'NOT ok'}, {name} from {where}: {result['summary']}")
    if "offset" in result:
        seconds = encoded_listener.latencies(marks, result["offset"], block_times)
        if seconds:
            print(f"                        latency host block to the listener's player: median {np.median(seconds):.2f} s "
                  f"(from {min(seconds):.2f} to {max(seconds):.2f} s; mostly Icecast's burst, which stays ahead "
                  f"as the player's buffer)")
    return result["ok"]


def option(name, count):
    """The `count` values after --name, or None."""
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    return sys.argv[at + 1:at + 1 + count]


def main():
    played_path, received_path, json_path = sys.argv[1:4]
    web = option("--web", 2)
    icecast = option("--icecast", 4)
    played, played_rate = read_float_wav(played_path)
    received, _ = read_float_wav(received_path)
    with open(json_path) as f:
        summary = json.load(f)

    offset = line_up(played, received)
    exact = False
    if offset is not None:
        end = min(len(played), offset + len(received))
        exact = np.array_equal(played[offset:end].view(np.uint32), received[:end - offset].view(np.uint32))
        exact = exact and end - offset == len(received)

    sent = (summary["lastSequence"] - summary["firstSequence"] + 1) if summary["packets"] else 0
    regions = ", ".join(f'"{r}"' for r in summary["regions"]) or "none"
    print("== Zuradero Dozo demo report ==")
    print(f"discovered by DNS-SD:   {'yes' if summary['discovered'] else 'no'} "
          f"(service \"{summary['service']}\" at {summary['address']}:{summary['port']})")
    print(f"packets sent/received/lost: {sent}/{summary['packets']}/{summary['lost']} "
          f"(duplicates {summary['duplicates']}, late {summary['late']})")
    print(f"bit-exact:              {'yes' if exact else 'no'} ({len(received)} frames, "
          f"{summary['channels']} channels, starting {offset if offset is not None else '?'} frames into the signal)")
    if not exact and offset is not None:
        drops = find_drops(played, received, offset, played_rate)
        if drops:
            where = ", ".join(f"{frames} at {t:.2f} s" for t, frames in drops)
            print(f"                        every received frame is exact, but frames are missing ({where}):")
            print(f"                        the plug-in's ring was full after this machine stalled for longer")
            print(f"                        than the ring holds (longest gap between packets "
                  f"{summary.get('longestGapMs', 0):.0f} ms)")
        else:
            print("                        received frames differ from what was played")
    print(f"estimated sample rate:  {summary['rate']:.0f} Hz (raw {summary['estimatedRate']:.1f}; played at {played_rate} Hz)")
    print(f"jitter:                 {summary['jitterMs']:.2f} ms")
    print(f"region names seen:      {regions}")
    print(f"recording:              {received_path}")
    if web:
        exact = web_report(played, *web) and exact
    if icecast:
        exact = icecast_report(played, *icecast) and exact
    return 0 if exact else 1


if __name__ == "__main__":
    sys.exit(main())
