#!/usr/bin/env python3
"""Draws the web client's icons and logo into web/ (run once; the images are committed).

Standard library only: PNG is written with zlib, the .ico holds PNG images.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, '..', 'web')

GREEN = (57, 255, 20)
BLACK = (0, 0, 0)


def png_bytes(width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for p in row:
            raw.extend(p)

    def chunk(kind, data):
        c = struct.pack('>I', len(data)) + kind + data
        return c + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    return (b'\x89PNG\r\n\x1a\n'
            + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(bytes(raw), 9))
            + chunk(b'IEND', b''))


def icon_pixels(size):
    """The initial "O" in black on a bright green rounded square, 4x4 supersampled."""
    ss = 4
    n = size * ss
    radius = n * 0.2
    cx = cy = n / 2
    outer, inner = n * 0.34, n * 0.20
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            cov_sq = cov_ring = 0
            for sy in range(ss):
                for sx in range(ss):
                    px, py = x * ss + sx + 0.5, y * ss + sy + 0.5
                    dx = max(radius - px, 0, px - (n - radius))
                    dy = max(radius - py, 0, py - (n - radius))
                    if dx * dx + dy * dy <= radius * radius:
                        cov_sq += 1
                        d2 = (px - cx) ** 2 + (py - cy) ** 2
                        if inner * inner <= d2 <= outer * outer:
                            cov_ring += 1
            total = ss * ss
            if cov_sq == 0:
                row.append((0, 0, 0, 0))
                continue
            t = cov_ring / cov_sq
            rgb = tuple(round(GREEN[i] * (1 - t) + BLACK[i] * t) for i in range(3))
            row.append(rgb + (round(255 * cov_sq / total),))
        rows.append(row)
    return rows


FONT = {  # 5 x 7 block letters
    'O': ['01110', '10001', '10001', '10001', '10001', '10001', '01110'],
    'R': ['11110', '10001', '10001', '11110', '10100', '10010', '10001'],
    'V': ['10001', '10001', '10001', '10001', '10001', '01010', '00100'],
    'E': ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
    'N': ['10001', '11001', '10101', '10011', '10001', '10001', '10001'],
    'T': ['11111', '00100', '00100', '00100', '00100', '00100', '00100'],
    'I': ['11111', '00100', '00100', '00100', '00100', '00100', '11111'],
    'S': ['01111', '10000', '10000', '01110', '00001', '00001', '11110'],
    '-': ['00000', '00000', '00000', '11111', '00000', '00000', '00000'],
    'B': ['11110', '10001', '10001', '11110', '10001', '10001', '11110'],
    'D': ['11110', '10001', '10001', '10001', '10001', '10001', '11110'],
    'G': ['01110', '10001', '10000', '10111', '10001', '10001', '01110'],
}
PALETTE = [(255, 82, 82), (255, 171, 64), (255, 235, 59), (105, 240, 174), (64, 196, 255), (179, 136, 255)]


def logo_pixels(text, width, height):
    scale, gap = 8, 16
    cell = 5 * scale + gap
    text_w = len(text) * cell - gap
    x0, y0 = (width - text_w) // 2, (height - 7 * scale) // 2
    rows = [[(0, 0, 0, 255)] * width for _ in range(height)]
    for i, ch in enumerate(text):
        colour = PALETTE[i % len(PALETTE)] + (255,)
        for gy, line in enumerate(FONT[ch]):
            for gx, bit in enumerate(line):
                if bit != '1':
                    continue
                for y in range(y0 + gy * scale, y0 + (gy + 1) * scale - 1):
                    for x in range(x0 + i * cell + gx * scale, x0 + i * cell + (gx + 1) * scale - 1):
                        rows[y][x] = colour
    return rows


def ico_bytes(images):
    """images: list of (size, png bytes)."""
    head = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b'', b''
    for size, data in images:
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def write(name, data):
    path = os.path.join(WEB, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def main():
    icons = {s: png_bytes(s, s, icon_pixels(s)) for s in (16, 32, 48, 180, 192, 512)}
    write('favicon-16x16.png', icons[16])
    write('favicon-32x32.png', icons[32])
    write('apple-touch-icon.png', icons[180])
    write('android-chrome-192x192.png', icons[192])
    write('android-chrome-512x512.png', icons[512])
    write('favicon.ico', ico_bytes([(16, icons[16]), (32, icons[32]), (48, icons[48])]))
    write('app_logo/ascii-art-text (4).png', png_bytes(881, 72, logo_pixels('ORVENTIS-BRIDGE', 881, 72)))


if __name__ == '__main__':
    main()
