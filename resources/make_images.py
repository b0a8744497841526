#!/usr/bin/python3
"""Draws the program's icon (resource 129) and the About picture (resource
100) so that no binary image needs to live in the source tree.

  make_images.py OUT_DIR   writes OUT_DIR/app.ico and OUT_DIR/about.bmp

The icon holds 256x256 at 8 and 32 bits per pixel and 48x48 at 32 bits: a
banknote with an arrow pointing into a chip.
"""
import struct
import sys
import zlib


def draw(size):
    """RGBA rows, top row first."""
    px = [[(0, 0, 0, 0)] * size for _ in range(size)]
    s = size / 256.0

    def rect(x0, y0, x1, y1, c):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                px[y][x] = c

    rect(16, 56, 240, 168, (20, 110, 60, 255))      # note
    rect(28, 68, 228, 156, (60, 160, 90, 255))
    rect(100, 84, 156, 140, (20, 110, 60, 255))     # portrait oval, squared
    rect(104, 176, 152, 200, (200, 40, 40, 255))    # arrow shaft
    for i in range(24):                             # arrow head
        rect(92 + i, 200 + i, 164 - i, 201 + i, (200, 40, 40, 255))
    rect(72, 224, 184, 252, (40, 40, 48, 255))      # chip
    for x in range(80, 184, 16):
        rect(x, 218, x + 6, 224, (160, 160, 170, 255))
    return px


def png(px):
    size = len(px)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in px)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def and_mask(px):
    size = len(px)
    stride = ((size + 31) // 32) * 4
    out = b""
    for row in reversed(px):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bytes(bits)
    return out


def dib32(px):
    size = len(px)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(px) for (r, g, b, a) in row)
    return header + pixels + and_mask(px)


def dib8(px):
    size = len(px)
    palette = []
    index = {}
    rows = []
    for row in reversed(px):
        line = bytearray()
        for (r, g, b, a) in row:
            key = (r, g, b) if a >= 128 else (0, 0, 0)
            if key not in index:
                index[key] = len(palette)
                palette.append(key)
            line.append(index[key])
        rows.append(bytes(line))
    palette += [(0, 0, 0)] * (256 - len(palette))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    return header + pal + b"".join(rows) + and_mask(px)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bpp, data in images:
        dim = 0 if size == 256 else size
        colors = 0
        out += struct.pack("<BBBBHHII", dim, dim, colors, 0, 1, bpp, len(data), offset + len(body))
        body += data
    return out + body


def about_bmp():
    w, h = 128, 77
    stride = (w * 3 + 3) & ~3
    icon = draw(64)
    rows = []
    for y in range(h):
        line = bytearray()
        for x in range(w):
            r, g, b = 236, 233, 216
            iy, ix = y - 6, x - 32
            if 0 <= iy < 64 and 0 <= ix < 64 and icon[iy][ix][3] >= 128:
                r, g, b = icon[iy][ix][:3]
            line += bytes((b, g, r))
        line += b"\0" * (stride - w * 3)
        rows.append(bytes(line))
    pixels = b"".join(reversed(rows))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def main():
    out = sys.argv[1]
    big = draw(256)
    small = draw(48)
    with open(out + "/app.ico", "wb") as f:
        f.write(ico([(256, 8, dib8(big)), (256, 32, png(big)), (48, 32, dib32(small))]))
    with open(out + "/about.bmp", "wb") as f:
        f.write(about_bmp())


if __name__ == "__main__":
    main()
