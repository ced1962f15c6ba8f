#!/usr/bin/env python3
"""Draws the tray icon and writes it as an ICO of PNG entries.

  make_tray_icon.py OUT.ico            the product icon: 16, 20, 24, 32, 40, 48 and 64 px, 32 bpp
  make_tray_icon.py --app OUT.ico      the same drawing as the application icon: 16, 24, 32, 48, 64, 256 px
  make_tray_icon.py --fixture OUT.ico  the decoder's test file (see tests/tray_icon_test.cpp)
"""
import struct
import sys
import zlib


def png(width, height, rows, color_type=6):
    """rows: list of bytes objects, one per row, already in the colour type's layout."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(entries):
    """entries: list of (width, height, bits_per_pixel, png_bytes)."""
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for w, h, bpp, data in entries:
        dirs += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, bpp, len(data), offset + len(blobs))
        blobs += data
    return head + dirs + blobs


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def on_glyph(x, y, size):
    # A "V" of two strokes from the top corners of the inner area to the bottom centre.
    u, v = x / size, y / size
    if not 0.25 <= v <= 0.75:
        return False
    half = 0.2 * (0.75 - v) / 0.5 + 0.02
    return abs(abs(u - 0.5) - half) <= 0.06


def draw(size):
    top, bottom = (0xF4, 0x3F, 0x5E), (0xE1, 0x1D, 0x48)
    n = 4  # samples per axis
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            cover = glyph = 0
            for sy in range(n):
                for sx in range(n):
                    x, y = px + (sx + 0.5) / n, py + (sy + 0.5) / n
                    if inside_rounded(x, y, size, size * 0.22):
                        cover += 1
                        glyph += on_glyph(x, y, size)
            base = lerp(top, bottom, (px + py) / (2 * size))
            color = lerp(base, (255, 255, 255), glyph / cover) if cover else base
            row += bytes(color) + bytes([round(255 * cover / (n * n))])
        rows.append(bytes(row))
    return png(size, size, rows)


def solid(size, rgba, color_type=6):
    px = bytes(rgba[:3]) if color_type == 2 else bytes(rgba)
    return png(size, size, [px * size] * size, color_type)


def main(argv):
    if argv[1:2] == ["--fixture"]:
        # The 32 bpp entries lose to none: 24 bpp (red, largest) must not be picked; among the two
        # 32 bpp entries the larger (green, 20 px) wins over the smaller (blue, listed first).
        data = ico([
            (16, 16, 32, solid(16, (0, 0, 255, 255))),
            (48, 48, 24, solid(48, (255, 0, 0, 255), color_type=2)),
            (20, 20, 32, solid(20, (0, 255, 0, 128))),
        ])
        out = argv[2]
    elif argv[1:2] == ["--app"]:
        data = ico([(s, s, 32, draw(s)) for s in (16, 24, 32, 48, 64, 256)])
        out = argv[2]
    else:
        data = ico([(s, s, 32, draw(s)) for s in (16, 20, 24, 32, 40, 48, 64)])
        out = argv[1]
    with open(out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
