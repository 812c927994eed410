#!/usr/bin/env python3
"""Draws the application icon (a terminal prompt on a rounded tile) as PNG files.

Run once when the icon changes; the PNGs are committed:
  icons/32x32.png, icons/128x128.png, icons/128x128@2x.png  (window and bundle icons)
  src/assets/app-icon.png                                  (the icon the pages show)
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.dirname(HERE)

TILE = (0x26, 0x4E, 0x76)
ACCENT = (0x00, 0xC4, 0xB4)
LIGHT = (0xE8, 0xF0, 0xF8)


def coverage(n, x, y, inside, ss=4):
    hit = 0
    for i in range(ss):
        for j in range(ss):
            if inside((x + (i + 0.5) / ss) / n, (y + (j + 0.5) / ss) / n):
                hit += 1
    return hit / (ss * ss)


def in_tile(u, v, r=0.22):
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    return dx * dx + dy * dy <= r * r


def seg_dist(u, v, a, b):
    ax, ay = a
    bx, by = b
    t = ((u - ax) * (bx - ax) + (v - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(u - (ax + t * (bx - ax)), v - (ay + t * (by - ay)))


def in_chevron(u, v):
    w = 0.055
    return seg_dist(u, v, (0.27, 0.32), (0.47, 0.5)) <= w or seg_dist(u, v, (0.47, 0.5), (0.27, 0.68)) <= w


def in_cursor(u, v):
    return 0.52 <= u <= 0.74 and 0.63 <= v <= 0.71


def render(n):
    rows = []
    for y in range(n):
        row = bytearray([0])
        for x in range(n):
            a = coverage(n, x, y, in_tile)
            c = coverage(n, x, y, in_chevron)
            k = coverage(n, x, y, in_cursor)
            col = [TILE[i] * (1 - c - k) + ACCENT[i] * c + LIGHT[i] * k for i in range(3)]
            row += bytes(int(round(min(max(ch, 0), 255))) for ch in col) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    outputs = {
        "icons/32x32.png": 32,
        "icons/128x128.png": 128,
        "icons/128x128@2x.png": 256,
        "src/assets/app-icon.png": 128,
    }
    for rel, n in outputs.items():
        path = os.path.join(APP, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(render(n))


if __name__ == "__main__":
    main()
