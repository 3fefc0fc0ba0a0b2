#!/usr/bin/python3
"""Draw the Zuradero Dozo logo (1024 x 1024 RGBA PNG, fully opaque).

Regenerate with:
    /usr/bin/python3 resources/make_logo.py [output.png]
(default output: logo.png next to this script). Needs only python3-pil and
python3-numpy; the output is byte-for-byte identical on every run.
"""
import io
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont
from PIL.PngImagePlugin import PngInfo

SIZE = 1024
FONTS = ["/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"]

yy, xx = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64) + 0.5


def rgb(hex_colour):
    return np.array([int(hex_colour[i:i + 2], 16) / 255.0 for i in (1, 3, 5)])


def glow(cx, cy, sx, sy):
    """Gaussian blob (0..1) centred on (cx, cy) with radii sx, sy."""
    return np.exp(-(((xx - cx) / sx) ** 2 + ((yy - cy) / sy) ** 2) / 2)[..., None]


def disc(cx, cy, r, inner, outer, light_dx, light_dy):
    """Anti-aliased disc with a radial gradient lit from an offset point.

    Returns (colour, coverage) where coverage is 0..1 with a 1.5 px soft edge.
    """
    d = np.hypot(xx - cx, yy - cy)
    coverage = np.clip((r - d) / 1.5 + 0.5, 0, 1)[..., None]
    t = np.clip(np.hypot(xx - cx - light_dx, yy - cy - light_dy) / (1.6 * r), 0, 1)
    t = (t * t * (3 - 2 * t))[..., None]                     # smoothstep
    colour = rgb(inner) * (1 - t) + rgb(outer) * t
    rim = np.clip(1 - np.abs(d - r + 6) / 10, 0, 1)[..., None]  # faint bright rim
    return colour + 0.10 * rim, coverage


def text_layer(lines):
    """White word mark as a coverage mask (0..1): thin, widely spaced capitals."""
    mask = Image.new("L", (SIZE, SIZE), 0)
    draw = ImageDraw.Draw(mask)
    font_path = next((f for f in FONTS if os.path.exists(f)), None)
    for text, size, tracking, cy in lines:
        if font_path:
            font = ImageFont.truetype(font_path, size)
            widths = [draw.textlength(ch, font=font) for ch in text]
            x = (SIZE - (sum(widths) + tracking * (len(text) - 1))) / 2
            for ch, w in zip(text, widths):
                draw.text((x, cy), ch, font=font, fill=255, anchor="lm")
                x += w + tracking
        else:
            draw_strokes(draw, text, size, tracking, cy)
    return mask


# Fallback glyphs as polylines on a 0..1 box (x right, y down), for the letters used.
STROKES = {
    "Z": [[(0, 0), (1, 0), (0, 1), (1, 1)]],
    "U": [[(0, 0), (0, .7), (.2, 1), (.8, 1), (1, .7), (1, 0)]],
    "R": [[(0, 1), (0, 0), (.8, 0), (1, .15), (1, .35), (.8, .5), (0, .5)], [(.55, .5), (1, 1)]],
    "A": [[(0, 1), (.5, 0), (1, 1)], [(.22, .62), (.78, .62)]],
    "D": [[(0, 0), (.65, 0), (1, .3), (1, .7), (.65, 1), (0, 1), (0, 0)]],
    "E": [[(1, 0), (0, 0), (0, 1), (1, 1)], [(0, .5), (.8, .5)]],
    "O": [[(.3, 0), (.7, 0), (1, .3), (1, .7), (.7, 1), (.3, 1), (0, .7), (0, .3), (.3, 0)]],
    " ": [],
}


def draw_strokes(draw, text, size, tracking, cy):
    w, h = 0.62 * size, 0.72 * size
    x = (SIZE - (len(text) * w + (len(text) - 1) * tracking)) / 2
    for ch in text:
        for line in STROKES[ch]:
            draw.line([(x + px * w, cy - h / 2 + py * h) for px, py in line],
                      fill=255, width=max(2, size // 28), joint="curve")
        x += w + tracking


def render():
    img = np.zeros((SIZE, SIZE, 3))

    # Soft glows behind the discs: green above, dark red below.
    img += rgb("#2fd07a") * 0.55 * glow(512, 205, 260, 120)
    img += rgb("#7a0d16") * 0.80 * glow(512, 830, 300, 120)

    # Two translucent discs overlapping in the middle. Each is composited
    # "over" the canvas, then the overlap gets a screen-blend of both colours
    # so neither disc hides the other.
    left, a_left = disc(394, 512, 285, "#e056d6", "#3b1168", -90, -110)
    right, a_right = disc(630, 512, 285, "#93a6e8", "#232f5e", 90, -110)
    a_left, a_right = 0.78 * a_left, 0.74 * a_right
    img = img * (1 - a_left) + left * a_left
    over = img * (1 - a_right) + right * a_right
    screen = 1 - (1 - left) * (1 - right)
    both = a_left * a_right
    img = over * (1 - 0.55 * both) + screen * 0.55 * both

    # A soft blurred violet halo just outside the disc edges.
    halo = Image.fromarray((np.clip(np.maximum(a_left, a_right)[..., 0], 0, 1) * 255).astype(np.uint8))
    halo = np.asarray(halo.filter(ImageFilter.GaussianBlur(40)), dtype=np.float64)[..., None] / 255
    img += 0.10 * halo * (1 - np.maximum(a_left, a_right)) * rgb("#9a7fe0")

    # Word mark with a faint blurred glow underneath.
    mask = text_layer([("ZURADERO", 78, 34, 500), ("DOZO", 34, 30, 578)])
    soft = np.asarray(mask.filter(ImageFilter.GaussianBlur(6)), dtype=np.float64)[..., None] / 255
    sharp = np.asarray(mask, dtype=np.float64)[..., None] / 255
    img = img + 0.35 * soft * (1 - img)
    img = img * (1 - sharp) + sharp

    # Quantise with a fixed 4x4 ordered dither so the gradients do not band.
    bayer = np.array([[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]])
    dither = (np.tile(bayer, (SIZE // 4, SIZE // 4)) + 0.5) / 16 - 0.5
    out = np.clip(np.floor(img * 255 + 0.5 + dither[..., None]), 0, 255).astype(np.uint8)
    alpha = np.full((SIZE, SIZE, 1), 255, np.uint8)
    return Image.fromarray(np.concatenate([out, alpha], axis=2), "RGBA")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def save(image, path):
    """Save with Pillow, then rewrite the chunks in a fixed order:
    IHDR, pHYs, sRGB, gAMA, tEXt, one IDAT, IEND."""
    info = PngInfo()
    info.add_text("Software", "make_logo.py (Pillow)")
    buf = io.BytesIO()
    image.save(buf, "PNG", dpi=(72, 72), pnginfo=info)
    raw = buf.getvalue()

    chunks, pos = {}, 8
    while pos < len(raw):
        length, kind = struct.unpack(">I4s", raw[pos:pos + 8])
        chunks.setdefault(kind, []).append(raw[pos + 8:pos + 8 + length])
        pos += 12 + length

    png = raw[:8]
    png += chunk(b"IHDR", chunks[b"IHDR"][0])
    png += chunk(b"pHYs", chunks[b"pHYs"][0])
    png += chunk(b"sRGB", b"\x00")                       # perceptual intent
    png += chunk(b"gAMA", struct.pack(">I", 45455))      # 1/2.2
    png += chunk(b"tEXt", chunks[b"tEXt"][0])
    png += chunk(b"IDAT", b"".join(chunks[b"IDAT"]))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo.png")
    save(render(), sys.argv[1] if len(sys.argv) > 1 else default)
