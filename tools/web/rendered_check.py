#!/usr/bin/env python3
"""Tells whether what a browser rendered is, frame by frame, what the plug-in
played: the recording must follow the played signal exactly, apart from short
runs of frames (at most MAX_RUN_FRAMES) dropped or repeated to follow the
clock or to reach a new latency target.

Nearly every frame of the played signal is unique, so a rendered frame says
by itself where in the signal it comes from. A frame found nowhere (altered by
resampling, interpolation or gain) or a longer jump is a fault, and so is
silence inside the recording.

usage: rendered_check.py PLAYED.wav RENDERED.f32 [--channels N]
       (RENDERED: raw interleaved float32 little-endian, or a float WAV)
"""
import argparse
import struct
import sys
from dataclasses import dataclass

import numpy as np

MAX_RUN_FRAMES = 16  # the players' longest run (web/page/latency-tuner.js)


def read_float_wav(path):
    """(frames as an array of shape (frames, channels) of float32, sample rate)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, channels, rate, samples = 12, 0, 0, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            fmt, channels, rate = struct.unpack_from("<HHI", body)
            bits = struct.unpack_from("<H", body, 14)[0]
            if fmt == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the real format opens the sub-format GUID
                fmt = struct.unpack_from("<H", body, 24)[0]
            if fmt != 3 or bits != 32:
                raise ValueError(f"{path}: not 32-bit float")
        elif chunk == b"data":
            samples = np.frombuffer(body, dtype="<f4")
        pos += 8 + size + (size & 1)
    if samples is None or channels == 0:
        raise ValueError(f"{path}: no fmt or data chunk")
    return samples[: len(samples) // channels * channels].reshape(-1, channels), rate


@dataclass
class Comparison:
    frames: int = 0            # rendered frames looked at
    first_played: int = -1     # where in the played signal the rendering starts
    matched: int = 0           # rendered frames equal to a played frame
    dropped: int = 0           # played frames missing from the rendering, in short runs
    repeated: int = 0          # rendered frames played again, in short runs
    runs: int = 0              # the runs dropped or repeated
    altered: int = 0           # rendered frames equal to no played frame
    jumps: int = 0             # steps other than next, drop or repeat
    jumped_over: int = 0       # played frames passed over by forward jumps
    backward_jumps: int = 0
    silent: int = 0            # all-zero frames inside the rendering
    trailing_silence: int = 0  # all-zero frames at its end (the stream stopped)
    first_fault: str = ""

    @property
    def ok(self):
        return self.matched > 0 and self.altered == 0 and self.jumps == 0 and self.silent == 0

    def summary(self):
        verdict = "bit-exact" if self.ok else "NOT bit-exact"
        text = (f"{verdict}: {self.matched} of {self.frames} frames equal to played frames "
                f"(from played frame {self.first_played}), {self.dropped} dropped, {self.repeated} repeated "
                f"in {self.runs} runs, "
                f"{self.altered} altered, {self.jumps} jumps (over {self.jumped_over} frames), {self.silent} silent")
        if self.trailing_silence:
            text += f", {self.trailing_silence} silent at the end"
        if self.first_fault:
            text += f"; first fault: {self.first_fault}"
        return text


def _frame_keys(frames):
    rows = np.ascontiguousarray(frames, dtype="<f4")
    return rows.view(np.dtype((np.void, 4 * rows.shape[1]))).ravel().tolist()


def _run_to(played_keys, previous, key):
    """The run (dropped > 0, repeated < 0) after which `key` follows the played
    frame `previous`, or 0."""
    for run in range(1, MAX_RUN_FRAMES + 1):
        for candidate in (run, -run):
            index = previous + 1 + candidate
            if 0 <= index < len(played_keys) and played_keys[index] == key:
                return candidate
    return 0


def compare(played, rendered):
    """Walks the rendering (frames, channels) along the played signal."""
    result = Comparison(frames=len(rendered))
    if len(rendered) == 0 or rendered.shape[1] != played.shape[1]:
        result.first_fault = "nothing rendered" if len(rendered) == 0 else "channel counts differ"
        return result

    silent = np.all(rendered.view(np.uint32) == 0, axis=1)
    sounding = np.nonzero(~silent)[0]
    result.trailing_silence = len(silent) - (sounding[-1] + 1 if len(sounding) else 0)
    played_keys = _frame_keys(played)
    rendered_keys = _frame_keys(rendered[: len(rendered) - result.trailing_silence])

    # Nearly every frame is unique; a few may repeat by chance far apart.
    places = {}
    for index, key in enumerate(played_keys):
        places.setdefault(key, []).append(index)

    def locate(i):
        candidates = places.get(rendered_keys[i], [])
        following = rendered_keys[i + 1] if i + 1 < len(rendered_keys) else None
        for index in candidates:
            if index + 1 < len(played_keys) and played_keys[index + 1] == following:
                return index
        return candidates[0] if candidates else None

    def fault(text):
        if not result.first_fault:
            result.first_fault = text

    previous = None  # played index of the last rendered frame that matched
    for i, key in enumerate(rendered_keys):
        if silent[i]:
            result.silent += 1
            fault(f"silence at rendered frame {i}")
            continue
        if previous is not None and previous + 1 < len(played_keys) and key == played_keys[previous + 1]:
            index = previous + 1
        elif previous is not None and (run := _run_to(played_keys, previous, key)):
            # After frame p, frame p + 1 + run plays: run > 0 frames dropped,
            # or -run frames played again.
            index = previous + 1 + run
            result.runs += 1
            if run > 0:
                result.dropped += run
            else:
                result.repeated -= run
        else:
            index = locate(i)
            if index is None:
                result.altered += 1
                fault(f"rendered frame {i} {rendered[i].tolist()} is no played frame")
                if previous is not None:
                    previous += 1  # it stands in the place of the next one
                continue
            if previous is None:
                result.first_played = index
            else:
                result.jumps += 1
                if index > previous:
                    result.jumped_over += index - previous - 1
                else:
                    result.backward_jumps += 1
                fault(f"rendered frame {i} jumps from played frame {previous} to {index}")
        result.matched += 1
        previous = index
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("played")
    ap.add_argument("rendered")
    ap.add_argument("--channels", type=int, help="channels of a raw rendering (default: the played file's)")
    args = ap.parse_args()

    played, _ = read_float_wav(args.played)
    if args.rendered.lower().endswith(".wav"):
        rendered, _ = read_float_wav(args.rendered)
    else:
        raw = np.fromfile(args.rendered, dtype="<f4")
        channels = args.channels or played.shape[1]
        rendered = raw[: len(raw) // channels * channels].reshape(-1, channels)
    result = compare(played, rendered)
    print(f"rendered_check: {result.summary()}")
    return 0 if result.ok else 1


if __name__ == "__main__":
    sys.exit(main())
