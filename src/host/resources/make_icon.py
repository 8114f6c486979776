#!/usr/bin/env python3
"""Writes app_icon.ico: six 32-bit images (256, 128, 64, 48, 32 and 16 pixels square).

The 256-pixel image is stored as PNG and the others as bitmaps, the usual form for icons on
Windows 10. Run it again after changing the drawing; the result is checked in.
"""
import math
import struct
import sys
import zlib

SIZES = [256, 128, 64, 48, 32, 16]


def pixel(size, x, y):
    """BGRA of the drawing at (x, y): a teal rounded square with a white note-like disc."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    r = 0.18
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    if math.hypot(dx, dy) > r:
        return (0, 0, 0, 0)
    if math.hypot(u - 0.42, v - 0.64) < 0.14 or (0.52 < u < 0.58 and 0.22 < v < 0.64) or (
        0.52 < u < 0.74 and 0.22 < v < 0.30
    ):
        return (255, 255, 255, 255)
    return (0x8C, 0x7A, 0x0F, 255)


def bitmap(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        rows.append(b"".join(bytes(pixel(size, x, y)) for x in range(size)))
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + b"\0" * (mask_row * size)


def png(size):
    raw = b""
    for y in range(size):
        raw += b"\0"
        for x in range(size):
            b, g, r, a = pixel(size, x, y)
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def main(path):
    images = [png(s) if s == 256 else bitmap(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "app_icon.ico")
