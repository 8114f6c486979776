#!/usr/bin/env python3
"""Writes the picture of the installer's and the uninstaller's welcome and finish pages.

A 164 x 314 bitmap (24-bit BMP, the size NSIS's Modern UI shows at 96 DPI): the page colour
#F4F6FA with a brand-green tile holding white level bars, the word "Tevano" under it in the
screens' ink, and a pale green disc at the foot. Every shape is a signed distance (in pixels)
and its edge is anti-aliased over one pixel, so the picture needs no font or image library.

    make_wizard_bitmap.py OUT.bmp
"""
import math
import struct
import sys

WIDTH, HEIGHT = 164, 314
PAGE = (0xF4, 0xF6, 0xFA)
GREEN = (0x1E, 0xD9, 0x60)
PALE_GREEN = (0xDD, 0xF8, 0xE6)
WHITE = (0xFF, 0xFF, 0xFF)
INK = (0x1B, 0x1C, 0x1E)


def segment(ax, ay, bx, by, r):
    """A stroke with round ends from (ax, ay) to (bx, by), r pixels thick on each side."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def distance(x, y):
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - r

    return distance


def arc(cx, cy, radius, r, start, sweep):
    """A stroke along a circle, from the angle start (degrees, clockwise from the +x axis, y
    pointing down) over sweep degrees, with round ends."""
    a0 = math.radians(start)
    a1 = math.radians(start + sweep)
    ends = [(cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (a0, a1)]

    def distance(x, y):
        angle = (math.atan2(y - cy, x - cx) - a0) % (2 * math.pi)
        if angle <= math.radians(sweep):
            return abs(math.hypot(x - cx, y - cy) - radius) - r
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - r

    return distance


def rounded_rect(x0, y0, x1, y1, radius):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius

    def distance(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius

    return distance


def disc(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) - radius


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def word(left, baseline):
    """"Tevano" in single strokes of a geometric sans: a capital T and round lower-case letters."""
    s = 2.1           # half the stroke
    xh = 19.0         # x-height, stroke centre to stroke centre
    cap = 27.0
    o = xh / 2        # radius of the round letters
    top, mid = baseline - xh, baseline - xh / 2
    gap = 6.0
    strokes = []
    x = left
    # T
    strokes += [segment(x, baseline - cap, x + 17, baseline - cap, s),
                segment(x + 8.5, baseline - cap, x + 8.5, baseline, s)]
    x += 17 + gap
    # e: a ring open at the lower right, with its bar across the middle
    strokes += [arc(x + o, mid, o, s, 40, 320), segment(x, mid, x + 2 * o, mid, s)]
    x += 2 * o + gap
    # v
    strokes += [segment(x, top, x + 8.5, baseline, s), segment(x + 17, top, x + 8.5, baseline, s)]
    x += 17 + gap
    # a: a ring and the stem on its right
    strokes += [arc(x + o, mid, o, s, 0, 360), segment(x + 2 * o, top, x + 2 * o, baseline, s)]
    x += 2 * o + gap
    # n: the stem, the arch and the right leg
    arch = 8.0
    strokes += [segment(x, top, x, baseline, s), arc(x + arch, top + arch, arch, s, 180, 180),
                segment(x + 2 * arch, top + arch, x + 2 * arch, baseline, s)]
    x += 2 * arch + gap
    # o
    strokes.append(arc(x + o, mid, o, s, 0, 360))
    x += 2 * o
    return union(*strokes), x - left


def picture():
    tile = rounded_rect(40, 70, 124, 154, 22)
    bar_heights = [16, 34, 48, 28, 12]
    bars = union(*[segment(62 + 10 * i, 112 - h / 2, 62 + 10 * i, 112 + h / 2, 3.2)
                   for i, h in enumerate(bar_heights)])
    _, width = word(0, 0)
    text, _ = word((WIDTH - width) / 2, 214)
    foot = disc(14, 356, 100)
    layers = [(foot, PALE_GREEN), (tile, GREEN), (bars, WHITE), (text, INK)]

    def colour(x, y):
        c = PAGE
        for shape, paint in layers:
            cover = max(0.0, min(1.0, 0.5 - shape(x, y)))
            if cover > 0:
                c = tuple(a + (b - a) * cover for a, b in zip(c, paint))
        return c

    return [[colour(x + 0.5, y + 0.5) for x in range(WIDTH)] for y in range(HEIGHT)]


def bmp(pixels):
    row_size = (WIDTH * 3 + 3) // 4 * 4
    rows = []
    for row in reversed(pixels):  # bottom-up
        data = b"".join(bytes((round(b), round(g), round(r))) for r, g, b in row)
        rows.append(data + b"\0" * (row_size - len(data)))
    image = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(image), 3780, 3780, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(image), 0, 0, 14 + len(info))
    return header + info + image


def main(path):
    with open(path, "wb") as f:
        f.write(bmp(picture()))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_wizard_bitmap.py OUT.bmp")
    main(sys.argv[1])
