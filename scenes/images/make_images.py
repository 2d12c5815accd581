#!/usr/bin/env python3
"""Draws the pictures the scenes use (no outside files): a landscape photo,
a strip of four 32x32 icons and the icons' 1-bpp mask. Run from this folder."""
import math
import struct
import zlib


def write_png(path, width, height, rows):
    """rows: lists of (r, g, b) tuples, top row first."""
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def photo(w=160, h=96):
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            # Sky from deep blue to pale, a sun, two hills and a lake.
            t = y / h
            r, g, b = int(40 + 150 * t), int(90 + 120 * t), int(200 + 50 * t)
            if (x - 118) ** 2 + (y - 24) ** 2 < 13 ** 2:
                r, g, b = 255, 220, 60
            hill1 = 60 + 14 * math.sin(x / 19.0)
            hill2 = 70 + 10 * math.sin(x / 11.0 + 2)
            if y > hill1:
                r, g, b = 40 + (x * 3) % 40, 120 + (y * 2) % 50, 40
            if y > hill2:
                r, g, b = 20, 90 + (x + y) % 30, 30
            if y > 84:
                r, g, b = 30, 80 + (x * 7 + y * 3) % 60, 170 + (x // 3) % 40
            row.append((min(r, 255), min(g, 255), min(b, 255)))
        rows.append(row)
    return w, h, rows


def icons():
    """Four icons side by side, and their mask (white where the icon is)."""
    w, h = 128, 32
    img = [[(0, 0, 0)] * w for _ in range(h)]
    mask = [[(0, 0, 0)] * w for _ in range(h)]

    def put(x, y, c):
        img[y][x] = c
        mask[y][x] = (255, 255, 255)

    for y in range(h):
        for x in range(32):
            # A folder.
            if 4 <= x < 28 and 9 <= y < 27:
                put(x, y, (230, 190, 60) if y > 11 else (200, 160, 40))
            elif 4 <= x < 14 and 6 <= y < 9:
                put(x, y, (200, 160, 40))
            # A document with lines.
            X = x + 32
            if 7 <= x < 25 and 3 <= y < 29:
                c = (255, 255, 255)
                if x in (7, 24) or y in (3, 28):
                    c = (0, 0, 0)
                elif y % 4 == 0 and 10 <= x < 22:
                    c = (0, 0, 128)
                put(X, y, c)
            # A computer: screen and base.
            X = x + 64
            if 3 <= x < 29 and 3 <= y < 21:
                edge = x in (3, 28) or y in (3, 20)
                put(X, y, (192, 192, 192) if edge else (0, 128, 128))
            elif 10 <= x < 22 and 21 <= y < 25:
                put(X, y, (128, 128, 128))
            elif 5 <= x < 27 and 25 <= y < 29:
                put(X, y, (192, 192, 192))
            # A round red stop sign with a white bar.
            X = x + 96
            d = (x - 15.5) ** 2 + (y - 15.5) ** 2
            if d < 13 ** 2:
                put(X, y, (255, 255, 255) if (8 <= x < 24 and 13 <= y < 19) else (220, 0, 0))
    return w, h, img, mask


# ---- pointer shapes ---------------------------------------------------------
# A pointer mask is 32 x 64: the AND rows over the XOR rows (white = 1). Where
# AND is 1 and XOR 0 the screen shows through; AND 0 draws XOR's colour
# (black or white); AND 1 and XOR 1 inverts the screen.

WHITE, BLACK = (255, 255, 255), (0, 0, 0)


def pointer_mask(shape):
    """shape(x, y) -> 'o' outline (black), 'f' fill (white), 'i' invert, None screen."""
    rows = []
    for half in (0, 1):
        for y in range(32):
            row = []
            for x in range(32):
                k = shape(x, y)
                a = 1 if k in (None, "i") else 0
                b = 1 if k in ("f", "i") else 0
                row.append(WHITE if (a if half == 0 else b) else BLACK)
            rows.append(row)
    return 32, 64, rows


def arrow(x, y):
    if y >= 20 or x > y or x > 11:
        # The tail.
        if 6 <= y < 26 and 5 + (y - 6) // 3 <= x <= 8 + (y - 6) // 3 and y >= 13:
            return "o" if x in (5 + (y - 6) // 3, 8 + (y - 6) // 3) or y == 25 else "f"
        return None
    return "o" if x == 0 or x == y or y == 19 else "f"


def beam(x, y):
    if 15 <= x <= 16 and 2 <= y < 29:
        return "i"
    if (y in (1, 29)) and 11 <= x <= 20 and not 15 <= x <= 16:
        return "i"
    return None


def busy(x, y):
    # An hourglass outline; its sand comes from the colour frames.
    if y in (1, 2, 29, 30) and 6 <= x <= 25:
        return "o"
    w = abs(15.5 - y) * 0.6 + 1
    if 3 <= y <= 28 and abs(x - 15.5) <= w + 1:
        return "o" if abs(x - 15.5) > w else "f"
    return None


def busy_frame(step):
    """A 32 x 32 colour image: frame, glass and sand that runs down."""
    rows = []
    for y in range(32):
        row = []
        for x in range(32):
            k = busy(x, y)
            if k == "o":
                c = (128, 0, 0)
            elif k == "f":
                top = y < 16
                level = 4 + step * 4
                sand = (top and y > 3 + level) or (not top and y > 28 - level)
                c = (255, 255, 0) if sand else (0, 255, 255)
            else:
                c = BLACK
            row.append(c)
        rows.append(row)
    return 32, 32, rows


def busy_colour_mask():
    """The colour pointer's AND mask (XOR half unused): 0 where the image shows."""
    w, h, rows = pointer_mask(lambda x, y: "o" if busy(x, y) else None)
    return w, h, rows


def street(w=120, h=80):
    """A second photo for the web page: a street of houses under an evening sky."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = y / h
            r, g, b = int(230 - 90 * t), int(140 - 40 * t), int(90 + 60 * t)
            house = (x // 24) % 5
            roof = 30 + house * 3 + abs((x % 24) - 12) // 2
            if y > roof:
                r, g, b = 120 + house * 25, 70 + house * 10, 50 + (x * 5 + y) % 20
                if (x % 24) in range(6, 11) and (y - roof) % 14 in range(4, 9):
                    r, g, b = 255, 230, 120
            if y > 66:
                r, g, b = 70 + (x + 2 * y) % 25, 70 + (x + 2 * y) % 25, 80
            row.append((min(r, 255), min(g, 255), min(b, 255)))
        rows.append(row)
    return w, h, rows


if __name__ == "__main__":
    write_png("pointer_arrow.png", *pointer_mask(arrow))
    write_png("pointer_beam.png", *pointer_mask(beam))
    write_png("pointer_busy_mask.png", *busy_colour_mask())
    for i in range(3):
        write_png("pointer_busy%d.png" % (i + 1), *busy_frame(i))

    write_png("photo.png", *photo())
    write_png("street.png", *street())
    w, h, img, mask = icons()
    write_png("icons.png", w, h, img)
    write_png("icons_mask.png", w, h, mask)
