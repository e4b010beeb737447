#!/usr/bin/env python3
"""Draws the installer's application icon and packs it into resources/app.ico
with icotool (icoutils): ten sizes, the small ones as 32-bit bitmaps, the
large ones as PNG, as Windows shells expect. Run again only to change the
icon; the build embeds the committed file."""
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SIZES_BITMAP = [16, 20, 24, 32, 40, 48]
SIZES_PNG = [64, 96, 128, 256]


def pixel(x, y, n):
    # A rounded square in a blue-to-teal gradient with a white ring and dot.
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.22
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    edge = r - math.hypot(dx, dy)
    alpha = max(0.0, min(1.0, edge * n + 0.5))
    if alpha == 0.0:
        return (0, 0, 0, 0)
    t = v
    rgb = [int(30 + 10 * t), int(90 + 110 * t), int(220 - 60 * t)]
    d = math.hypot(u - 0.5, v - 0.5)
    ring = 1.0 - min(1.0, abs(d - 0.27) * n / 1.6 / max(1.0, n / 24))
    dot = 1.0 if d < 0.09 else 0.0
    white = max(ring, dot) if n >= 20 else dot
    rgb = [int(c + (255 - c) * white) for c in rgb]
    return (rgb[0], rgb[1], rgb[2], int(255 * alpha))


def write_png(path, n):
    rows = b""
    for y in range(n):
        rows += b"\0" + b"".join(bytes(pixel(x, y, n)) for x in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "app.ico")
    with tempfile.TemporaryDirectory() as tmp:
        args = ["icotool", "-c", "-o", out]
        for n in SIZES_BITMAP:
            p = os.path.join(tmp, f"{n}.png")
            write_png(p, n)
            args.append(p)
        for n in SIZES_PNG:
            p = os.path.join(tmp, f"{n}.png")
            write_png(p, n)
            args.append("--raw=" + p)
        subprocess.run(args, check=True)


if __name__ == "__main__":
    main()
