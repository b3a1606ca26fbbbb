#!/usr/bin/env python3
"""Writes the demo samples: small files of our own making, built byte by byte."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def picture(w, h):
    """A colour picture: a gradient with a diagonal band, as (r, g, b) rows, top row first."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            band = abs(x - y * w // h) < w // 8
            row.append((255, 255, 255) if band else (x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), 128))
        rows.append(row)
    return rows


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def rows24(pic):
    return [pad4(b"".join(struct.pack("BBB", b, g, r) for (r, g, b) in row)) for row in pic]


def palette16():
    levels = [(r, g, b) for r in (0, 255) for g in (0, 128, 255) for b in (0, 255)] + [(128, 128, 128)] * 4
    return levels[:16]


def nearest(pal, c):
    return min(range(len(pal)), key=lambda i: sum((a - b) ** 2 for a, b in zip(pal[i], c)))


def rows4(pic, pal):
    out = []
    for row in pic:
        idx = [nearest(pal, c) for c in row] + [0]
        out.append(pad4(bytes((idx[i] << 4) | idx[i + 1] for i in range(0, len(row), 2))))
    return out


def bmp(path, w, h, bits, rows, pal):
    palbytes = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in pal)
    pixels = b"".join(reversed(rows))  # bottom row first
    offset = 14 + 40 + len(palbytes)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    data = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + info + palbytes + pixels
    open(path, "wb").write(data)


def os2(path, w, h, rows):
    pixels = b"".join(reversed(rows))
    offset = 14 + 12
    data = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    data += struct.pack("<IHHHH", 12, w, h, 1, 24) + pixels
    open(path, "wb").write(data)


def icon_image(w, h, bits, rows, pal, transparent):
    palbytes = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in pal)
    mask_rows = []
    for y in range(h):
        bitsrow = 0
        line = bytearray((w + 31) // 32 * 4)
        for x in range(w):
            if transparent(x, y):
                line[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(bytes(line))
    colour = b"".join(reversed(rows))
    mask = b"".join(reversed(mask_rows))
    info = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bits, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return info + palbytes + colour + mask


def icon_file(path, kind, pages):
    head = struct.pack("<HHH", 0, kind, len(pages))
    offset = 6 + 16 * len(pages)
    entries, images = b"", b""
    for (w, h, bits, image, hotspot) in pages:
        colours = (1 << bits) & 0xFF if bits <= 8 else 0
        planes, count = hotspot if kind == 2 else (1, bits)
        entries += struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, colours, 0, planes, count, len(image), offset)
        images += image
        offset += len(image)
    open(path, "wb").write(head + entries + images)


def main():
    pic = picture(64, 48)
    bmp(os.path.join(HERE, "gradient.bmp"), 64, 48, 24, rows24(pic), [])
    pal = palette16()
    bmp(os.path.join(HERE, "gradient4.bmp"), 64, 48, 4, rows4(pic, pal), pal)
    os2(os.path.join(HERE, "gradient-os2.bmp"), 64, 48, rows24(pic))

    def circle(n):
        return lambda x, y: (x - n / 2 + 0.5) ** 2 + (y - n / 2 + 0.5) ** 2 > (n / 2) ** 2

    p32, p16 = picture(32, 32), picture(16, 16)
    icon_file(os.path.join(HERE, "badge.ico"), 1, [
        (32, 32, 24, icon_image(32, 32, 24, rows24(p32), [], circle(32)), None),
        (16, 16, 4, icon_image(16, 16, 4, rows4(p16, pal), pal, circle(16)), None),
    ])
    arrow = lambda x, y: not (x <= y and x + y < 32 and y < 24)
    icon_file(os.path.join(HERE, "arrow.cur"), 2, [
        (32, 32, 24, icon_image(32, 32, 24, rows24(p32), [], arrow), (0, 0)),
    ])


if __name__ == "__main__":
    main()
