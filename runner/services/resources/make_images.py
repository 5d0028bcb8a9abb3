#!/usr/bin/env python3
"""Draws the program's icon and toolbar bitmap.

    make_images.py OUTPUT_FOLDER

writes Tarvolin.ico (32x32 and 16x16, each in 16 and 256 colours) and
Toolbar.bmp (five 16x15 buttons: cut, copy, paste, print, about) there.
"""
import os
import struct
import sys

# The 16 standard VGA colours (index: (r, g, b)).
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette_256():
    colours = list(VGA)
    for r in range(6):
        for g in range(6):
            for b in range(6):
                colours.append((r * 51, g * 51, b * 51))
    while len(colours) < 256:
        level = (len(colours) - 232) * 10 + 8
        colours.append((level, level, level))
    return colours


def nearest(colours, rgb):
    return min(range(len(colours)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(colours[i], rgb)))


def icon_pixels(size):
    """RGB rows of the icon (None = transparent): a blue tile with a white T."""
    rows = []
    scale = size / 32.0
    for y in range(size):
        row = []
        for x in range(size):
            fx, fy = (x + 0.5) / scale, (y + 0.5) / scale
            corner = min(fx, 32 - fx) < 4 and min(fy, 32 - fy) < 4 and \
                (min(fx, 32 - fx) - 4) ** 2 + (min(fy, 32 - fy) - 4) ** 2 > 16
            if fx < 1 or fx > 31 or fy < 1 or fy > 31 or corner:
                row.append(None)
            elif (7 <= fx <= 25 and 7 <= fy <= 11) or (14 <= fx <= 18 and 7 <= fy <= 26):
                row.append((255, 255, 255))
            else:
                shade = int(200 - fy * 3)
                row.append((0, shade // 3, shade))
        rows.append(row)
    return rows


def row_bytes(bits_per_pixel, width):
    return ((width * bits_per_pixel + 31) // 32) * 4


def pack_indices(indices, bits_per_pixel):
    out = bytearray(row_bytes(bits_per_pixel, len(indices)))
    for i, value in enumerate(indices):
        bit = i * bits_per_pixel
        out[bit // 8] |= value << (8 - bits_per_pixel - bit % 8)
    return bytes(out)


def dib(width, height, bits_per_pixel, colours, index_rows, mask_rows=None):
    """A device-independent bitmap; with a mask it is an icon image."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * (2 if mask_rows else 1), 1,
                         bits_per_pixel, 0, 0, 0, 0, len(colours), 0)
    table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in colours)
    pixels = b"".join(pack_indices(row, bits_per_pixel) for row in reversed(index_rows))
    mask = b""
    if mask_rows:
        mask = b"".join(pack_indices(row, 1) for row in reversed(mask_rows))
    return header + table + pixels + mask


def icon_image(size, bits_per_pixel):
    colours = VGA if bits_per_pixel == 4 else palette_256()
    rgb = icon_pixels(size)
    indices = [[0 if p is None else nearest(colours, p) for p in row] for row in rgb]
    mask = [[1 if p is None else 0 for p in row] for row in rgb]
    return dib(size, size, bits_per_pixel, colours, indices, mask)


def write_icon(path):
    images = [(32, 4), (16, 4), (32, 8), (16, 8)]
    blobs = [icon_image(size, bpp) for size, bpp in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (size, bpp), blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", size, size, 16 if bpp == 4 else 0, 0, 1, bpp,
                           len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


# Toolbar glyphs, 16x15 each: '.' background (light grey), letters pick VGA colours.
GLYPHS = {
    "cut": [
        "................", "....0.....0.....", "....0.....0.....", ".....0...0......",
        ".....0...0......", "......0.0.......", ".......0........", "......0.0.......",
        "....440..440....", "...4..4..4..4...", "...4..4..4..4...", "...4..4..4..4...",
        "....44....44....", "................", "................"],
    "copy": [
        "................", ".00000..........", ".0ff0f0.........", ".0f0000000......",
        ".0ff0ff0f00.....", ".0f00f0ff0f0....", ".0ffff0f0000....", ".000000ffff0....",
        "......0f00f0....", "......0ffff0....", "......0f00f0....", "......0ffff0....",
        "......000000....", "................", "................"],
    "paste": [
        "................", ".....0000.......", ".00000ff00000...", ".0330000003330..",
        ".033333333330...", ".033300000000...", ".03330ffffff0...", ".03330f0000f0...",
        ".03330ffffff0...", ".03330f0000f0...", ".03330ffffff0...", ".00000000000....",
        "................", "................", "................"],
    "print": [
        "................", "....000000......", "....0ffff0......", "....0f00f0......",
        "....0ffff0......", "..0000000000....", ".0777777777700..", ".07777777aa70...",
        ".0777777777700..", ".000000000000...", "..0ffffffff0....", "..0000000000....",
        "................", "................", "................"],
    "about": [
        "................", ".....444444.....", "....44....44....", "....44....44....",
        "..........44....", ".........44.....", "........44......", ".......44.......",
        ".......44.......", "................", ".......44.......", ".......44.......",
        "................", "................", "................"],
}


def write_toolbar(path):
    order = ["cut", "copy", "paste", "print", "about"]
    width, height = 16 * len(order), 15
    rows = []
    for y in range(height):
        row = []
        for name in order:
            for ch in GLYPHS[name][y]:
                row.append(7 if ch == "." else int(ch, 16))
        rows.append(row)
    info = dib(width, height, 4, VGA, rows)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info), 0, 0, 14 + 40 + 16 * 4)
    with open(path, "wb") as f:
        f.write(header + info)


if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    write_icon(os.path.join(folder, "Tarvolin.ico"))
    write_toolbar(os.path.join(folder, "Toolbar.bmp"))
