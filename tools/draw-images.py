#!/usr/bin/env python3
"""Draws the application's images (window icons, tray icons and the maker's wordmark) into
resources/images as PNG files, light and dark variants.

    tools/draw-images.py [output dir]

The shapes are signed-distance fields, so the edges are anti-aliased without
supersampling; only the standard library is used.
"""
import math
import os
import struct
import sys
import zlib


def write_png(path, width, height, pixels):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y * width + x])

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def rounded_rect_dist(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - r


def cover(d):
    return max(0.0, min(1.0, 0.5 - d))


def over(dst, rgb, a):
    r, g, b, da = dst
    out_a = a + da * (1 - a)
    if out_a <= 0:
        return (0, 0, 0, 0)
    mix = lambda s, d: (s * a + d * da * (1 - a)) / out_a
    return (mix(rgb[0], r), mix(rgb[1], g), mix(rgb[2], b), out_a)


def draw_icon(path, dark):
    size = 256
    top, bottom = (hex_rgb("#4C00FF"), hex_rgb("#00CFFF")) if not dark else (hex_rgb("#3021B3"), hex_rgb("#0089AA"))
    mark = (255, 255, 255) if not dark else hex_rgb("#E8E8EA")
    # A "V" over a base line: a file placed on the disk, filled from above.
    strokes = [((70, 70), (128, 168)), ((128, 168), (186, 70)), ((76, 200), (180, 200))]
    pixels = []
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            px_ = (0, 0, 0, 0)
            a = cover(rounded_rect_dist(px, py, 8, 8, 248, 248, 56))
            if a > 0:
                t = (px + py) / (2 * size)
                rgb = tuple(top[i] + (bottom[i] - top[i]) * t for i in range(3))
                px_ = over(px_, rgb, a)
                d = min(seg_dist(px, py, *s[0], *s[1]) for s in strokes) - 13
                m = cover(d) * a
                if m > 0:
                    px_ = over(px_, mark, m)
            pixels.append(tuple(int(round(c)) for c in px_[:3]) + (int(round(px_[3] * 255)),))
    write_png(path, size, size, pixels)


def draw_tray(path, light_glyph):
    # The icon's mark alone, for the notification area: a dark glyph for a
    # light shell, a light one for a dark shell.
    size = 64
    colour = hex_rgb("#F2F2F4") if light_glyph else hex_rgb("#1E1E20")
    k = size / 256
    strokes = [((70 * k, 56 * k), (128 * k, 168 * k)), ((128 * k, 168 * k), (186 * k, 56 * k)),
               ((70 * k, 206 * k), (186 * k, 206 * k))]
    pixels = []
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            d = min(seg_dist(px, py, *s[0], *s[1]) for s in strokes) - 18 * k
            pixels.append(colour + (int(round(cover(d) * 255)),))
    write_png(path, size, size, pixels)


# Letters as strokes in a unit box (x to the right, y downwards).
LETTERS = {
    "V": [((0, 0), (0.5, 1)), ((0.5, 1), (1, 0))],
    "A": [((0, 1), (0.5, 0)), ((0.5, 0), (1, 1)), ((0.22, 0.62), (0.78, 0.62))],
    "N": [((0, 1), (0, 0)), ((0, 0), (1, 1)), ((1, 1), (1, 0))],
    "T": [((0, 0), (1, 0)), ((0.5, 0), (0.5, 1))],
    "R": [((0, 1), (0, 0)), ((0, 0), (0.65, 0)), ((0.65, 0), (0.9, 0.22)), ((0.9, 0.22), (0.9, 0.3)),
          ((0.9, 0.3), (0.65, 0.52)), ((0.65, 0.52), (0, 0.52)), ((0.45, 0.52), (0.95, 1))],
    "I": [((0.5, 0), (0.5, 1))],
    "X": [((0, 0), (1, 1)), ((1, 0), (0, 1))],
}


def draw_wordmark(path, dark, word="VANTORIX"):
    height, cap, stroke = 64, 44, 4.5
    widths = {"I": 0.2}
    advance = []
    x = 12.0
    for ch in word:
        w = widths.get(ch, 0.8) * cap
        advance.append((ch, x, w))
        x += w + cap * 0.32
    width = int(math.ceil(x - cap * 0.32 + 12))
    top = (height - cap) / 2
    colour = hex_rgb("#E8E8EA") if dark else hex_rgb("#00003A")
    segs, rings = [], []
    for ch, x0, w in advance:
        if ch == "O":
            rings.append((x0 + w / 2, top + cap / 2, w / 2, cap / 2))
            continue
        for (ax, ay), (bx, by) in LETTERS[ch]:
            if ch == "I":
                ax = bx = x0 + w / 2
            else:
                ax, bx = x0 + ax * w, x0 + bx * w
            segs.append((ax, top + ay * cap, bx, top + by * cap))
    pixels = []
    for y in range(height):
        for x in range(width):
            px, py = x + 0.5, y + 0.5
            d = min((seg_dist(px, py, *s) for s in segs), default=1e9)
            for cx, cy, rx, ry in rings:
                # Distance to an ellipse, close enough for a thin ring.
                k = math.hypot((px - cx) / rx, (py - cy) / ry)
                d = min(d, abs(k - 1) * min(rx, ry))
            a = cover(d - stroke / 2)
            pixels.append(colour + (int(round(a * 255)),))
    write_png(path, width, height, pixels)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "images")
    os.makedirs(out, exist_ok=True)
    draw_icon(os.path.join(out, "icon256.png"), False)
    draw_icon(os.path.join(out, "icon256-dark.png"), True)
    draw_tray(os.path.join(out, "tray.png"), False)
    draw_tray(os.path.join(out, "tray-dark.png"), True)
    draw_wordmark(os.path.join(out, "wordmark.png"), False)
    draw_wordmark(os.path.join(out, "wordmark-dark.png"), True)


if __name__ == "__main__":
    main()
