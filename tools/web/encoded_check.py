#!/usr/bin/env python3
"""Compares an encoded stream as a listener received it (Opus or FLAC in Ogg,
MP3) with what the plug-in played, by an independent decoder (Debian's ffmpeg).

- FLAC: every decoded sample equals the played one at 24 bits (clipped at full
  scale, as the encoder does).
- Opus and MP3 (lossy): after alignment, the correlation of each channel, the
  level difference, left and right not swapped, and no gap: every 100 ms
  window that has signal still correlates.

usage: encoded_check.py PLAYED.wav RECEIVED.{opus,mp3,flac}
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from rendered_check import read_float_wav  # noqa: E402

RATE = 48000
WINDOW = RATE // 10           # the gap check's window: 100 ms
SEARCH_FRAMES = RATE * 10     # the decoded stretch that finds where it starts: a signal may repeat itself
FULL_SCALE_24 = 8388608.0

# The goals for the lossy formats.
MIN_CORRELATION = 0.99
MAX_LEVEL_DB = 0.5
MIN_WINDOW_CORRELATION = 0.9


def decode(data, fmt, channels=2):
    """Decoded frames (frames, channels): float32, or for FLAC the 24-bit
    integers. `fmt`: "opus", "mp3" or "flac"."""
    demuxer = "mp3" if fmt == "mp3" else "ogg"
    integer = fmt == "flac"
    command = ["ffmpeg", "-v", "error", "-f", demuxer, "-i", "pipe:0", "-ac", str(channels), "-ar", str(RATE),
               "-f", "s32le" if integer else "f32le", "pipe:1"]
    result = subprocess.run(command, input=data, capture_output=True, check=False)
    samples = np.frombuffer(result.stdout, dtype="<i4" if integer else "<f4")
    frames = samples[: len(samples) // channels * channels].reshape(-1, channels)
    if integer:
        frames = frames >> 8  # ffmpeg puts 24-bit samples in the top bits
    return frames, result.stderr.decode(errors="replace").strip()


def quantised_24(played):
    """What the 24-bit encoder makes of the played floats: clipped, rounded."""
    return np.clip(np.rint(played.astype(np.float64) * FULL_SCALE_24), -FULL_SCALE_24, FULL_SCALE_24 - 1).astype(np.int64)


def locate(played, decoded):
    """Where in `played` the decoded audio begins (the best match of its first
    first 10 s after its first 100 ms, by cross-correlation), or None."""
    start = min(WINDOW, max(0, len(decoded) - SEARCH_FRAMES))
    probe = decoded[start:start + SEARCH_FRAMES, 0].astype(np.float64)
    reference = played[:, 0].astype(np.float64)
    if len(probe) < WINDOW or len(reference) < len(probe) or not probe.any():
        return None
    size = 1 << int(np.ceil(np.log2(len(reference) + len(probe))))
    spectrum = np.fft.rfft(reference, size) * np.conj(np.fft.rfft(probe, size))
    scores = np.fft.irfft(spectrum, size)[: len(reference) - len(probe) + 1]
    return int(np.argmax(scores)) - start


def _correlation(a, b):
    a, b = a - a.mean(), b - b.mean()
    norm = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / norm) if norm > 0 else 0.0


def _match(played, decoded, offset):
    """The first channel's correlation at `offset`, over what the two share."""
    begin, end = max(0, -offset) + WINDOW, min(len(decoded), len(played) - offset)
    if end - begin < WINDOW:
        return -1.0
    return _correlation(played[begin + offset:end + offset, 0].astype(np.float64), decoded[begin:end, 0].astype(np.float64))


def compare_lossy(played, decoded):
    """The measures of a lossy stream, and whether each goal is met."""
    offset = locate(played, decoded)
    if offset is None:
        return {"ok": False, "summary": "nothing decoded to compare"}
    if decoded.shape[1] == 2:
        # Swapped channels show as a better match of the right channel.
        crossed = locate(played, decoded[:, ::-1])
        if crossed is not None and _match(played, decoded[:, ::-1], crossed) > _match(played, decoded, offset):
            return {"ok": False, "summary": "left and right swapped", "swapped": True, "offset": crossed}
    begin = max(0, -offset) + WINDOW  # past the decoder's own start
    end = min(len(decoded), len(played) - offset)
    if end - begin < RATE:
        return {"ok": False, "summary": f"less than a second in common ({end - begin} frames)"}
    reference = np.clip(played[begin + offset:end + offset].astype(np.float64), -1.0, 1.0)
    heard = decoded[begin:end].astype(np.float64)
    channels = heard.shape[1]
    correlations = [_correlation(reference[:, c], heard[:, c]) for c in range(channels)]
    swapped = channels == 2 and _correlation(reference[:, 0], heard[:, 1]) > _correlation(reference[:, 0], heard[:, 0])
    rms = lambda x: np.sqrt(np.mean(x * x))  # noqa: E731
    level_db = float(20 * np.log10(rms(heard) / rms(reference))) if rms(reference) > 0 else 0.0
    gaps = 0
    for at in range(0, len(heard) - WINDOW, WINDOW):
        window = reference[at:at + WINDOW, 0]
        if rms(window) > 1e-3 and _correlation(window, heard[at:at + WINDOW, 0]) < MIN_WINDOW_CORRELATION:
            gaps += 1
    ok = min(correlations) >= MIN_CORRELATION and abs(level_db) <= MAX_LEVEL_DB and not swapped and gaps == 0
    summary = (f"correlation {min(correlations):.4f}, level {level_db:+.2f} dB, "
               f"{'left and right swapped' if swapped else 'left and right in place'}, {gaps} gaps, "
               f"{(end - begin) / RATE:.1f} s compared from played frame {begin + offset}")
    return {"ok": ok, "summary": summary, "offset": offset, "correlation": min(correlations), "levelDb": level_db,
            "swapped": swapped, "gaps": gaps, "seconds": (end - begin) / RATE}


def compare_exact(played, decoded):
    """FLAC: every sample equal at 24 bits, from where the stream begins."""
    reference = quantised_24(played)
    offset = locate(reference.astype(np.float64), decoded.astype(np.float64))
    if offset is None:
        return {"ok": False, "summary": "nothing decoded to compare"}
    begin, end = max(0, -offset), min(len(decoded), len(played) - offset)
    if end - begin < RATE:
        return {"ok": False, "summary": f"less than a second in common ({end - begin} frames)"}
    differing = int(np.count_nonzero(reference[begin + offset:end + offset] != decoded[begin:end]))
    summary = (f"{differing} of {(end - begin) * decoded.shape[1]} samples differ at 24 bits, "
               f"{(end - begin) / RATE:.1f} s compared from played frame {begin + offset}")
    return {"ok": differing == 0, "summary": summary, "offset": offset, "differing": differing,
            "seconds": (end - begin) / RATE}


def check(played, data, fmt):
    """Decodes and compares one received stream; the measures as a dict."""
    decoded, errors = decode(data, fmt, played.shape[1])
    result = compare_exact(played, decoded) if fmt == "flac" else compare_lossy(played, decoded)
    result.update({"format": fmt, "decodedFrames": len(decoded), "decoderErrors": errors})
    if errors:
        result["ok"] = False
        result["summary"] += f"; the decoder said: {errors[:200]}"
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("played")
    parser.add_argument("received")
    args = parser.parse_args()
    played, rate = read_float_wav(args.played)
    if rate != RATE:
        print(f"the played file runs at {rate} Hz, not {RATE}", file=sys.stderr)
        return 2
    fmt = Path(args.received).suffix.lstrip(".").lower()
    result = check(played, Path(args.received).read_bytes(), fmt)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
