#!/usr/bin/env python3
"""Draws the pictures of the own controls' gallery and of the wizard buttons as PNG files.

Run from anywhere: python3 make_art.py  (writes the PNGs beside this script).
Only the standard library is used; the drawings are plain pixel work, so the output is the
same on every machine.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
FUCHSIA = (255, 0, 255)


def write_png(name, pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(png)


def canvas(w, h, fill):
    return [[fill] * w for _ in range(h)]


def rect(p, l, t, r, b, color):
    for y in range(t, b):
        for x in range(l, r):
            p[y][x] = color


def disc(p, cx, cy, rad, color):
    for y in range(len(p)):
        for x in range(len(p[0])):
            if (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad:
                p[y][x] = color


# A 5 x 7 pixel font for the caption pictures.
FONT = {
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "r": ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
    "e": ["00000", "00000", "01110", "10001", "11111", "10000", "01110"],
    "a": ["00000", "00000", "01110", "00001", "01111", "10001", "01111"],
    "t": ["01000", "01000", "11100", "01000", "01000", "01001", "00110"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "p": ["00000", "00000", "11110", "10001", "11110", "10000", "10000"],
    "l": ["01100", "00100", "00100", "00100", "00100", "00100", "01110"],
    "y": ["00000", "00000", "10001", "10001", "01111", "00001", "01110"],
}


def caption(text, color):
    w = len(text) * 6 + 3
    p = canvas(w, 11, WHITE)
    for i, ch in enumerate(text):
        for y, row in enumerate(FONT[ch]):
            for x, bit in enumerate(row):
                if bit == "1":
                    p[2 + y][2 + i * 6 + x] = color
    return p


def hard_disk(w, h, background, body, light):
    """A hard disk seen from the front: a box with a bevel, a slot and a lamp."""
    p = canvas(w, h, background)
    rect(p, 2, 6, w - 2, h - 4, body)
    rect(p, 2, 6, w - 2, 7, light)
    rect(p, 2, 6, 3, h - 4, light)
    rect(p, 2, h - 5, w - 2, h - 4, (16, 16, 16))
    rect(p, w - 3, 6, w - 2, h - 4, (16, 16, 16))
    rect(p, 6, h - 9, w - 12, h - 8, (16, 16, 16))
    rect(p, w - 9, h - 9, w - 6, h - 7, (0, 200, 0))
    return p


# The wizard pictures keep to dark tones: their subdued copy turns every pixel whose red, green
# and blue add up to more than 231 into white, which is also their transparent colour.
WIZARD_BODY = (64, 64, 84)
WIZARD_EDGE = (110, 110, 130)


def wizard_create():
    p = hard_disk(40, 32, WHITE, WIZARD_BODY, WIZARD_EDGE)
    # A green plus over the disk's corner.
    rect(p, 26, 1, 30, 13, (0, 150, 0))
    rect(p, 22, 5, 34, 9, (0, 150, 0))
    rect(p, 27, 2, 29, 12, (80, 230, 80))
    rect(p, 23, 6, 33, 8, (80, 230, 80))
    return p


def wizard_apply():
    p = hard_disk(40, 32, WHITE, WIZARD_BODY, WIZARD_EDGE)
    # A yellow tick.
    for i in range(6):
        rect(p, 21 + i, 6 + i, 23 + i, 8 + i, (230, 180, 0))
    for i in range(10):
        rect(p, 27 + i, 10 - i, 29 + i, 12 - i, (230, 180, 0))
    return p


def tile():
    """A soft stone texture: a fixed pseudo-random walk over blue-grey tones."""
    p = canvas(32, 32, (0, 0, 0))
    seed = 12345
    for y in range(32):
        for x in range(32):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            d = (seed >> 16) % 13
            p[y][x] = (150 + d, 160 + d, 180 + d)
    return p


def glyph(ring, centre):
    p = canvas(24, 24, WHITE)
    disc(p, 11.5, 11.5, 11, ring)
    disc(p, 11.5, 11.5, 8, centre)
    return p


def main():
    write_png("wizard_create.png", wizard_create())
    write_png("wizard_create_text.png", caption("Create", (0, 0, 128)))
    write_png("wizard_apply.png", wizard_apply())
    write_png("wizard_apply_text.png", caption("Apply", (0, 0, 128)))
    write_png("tile_stone.png", tile())
    write_png("drive.png", hard_disk(32, 24, FUCHSIA, (140, 140, 150), (210, 210, 220)))
    write_png("glyph_inactive.png", glyph((90, 90, 90), (180, 180, 180)))
    write_png("glyph_active.png", glyph((0, 90, 0), (90, 220, 90)))
    write_png("glyph_focus.png", glyph((0, 0, 140), (110, 140, 255)))


if __name__ == "__main__":
    main()
