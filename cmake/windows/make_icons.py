#!/usr/bin/env python3
"""Writes the libraries' built-in icons: 32-bit icons with one filled disc
each, in a colour of their own, at 16 and 32 pixels.

    make_icons.py OUTPUT_FOLDER
"""
import os
import struct
import sys

ICONS = {
    "menu_sync": (0x00, 0xC3, 0xFF),
    "menu_remove": (0xF0, 0xA0, 0x00),
    "menu_destroy": (0xE0, 0x30, 0x30),
    "done": (0x30, 0xB0, 0x40),
    "spare": (0x80, 0x80, 0x80),
    "ro": (0x90, 0x90, 0xF0),
    "rw": (0x20, 0x60, 0xE0),
}


def image(size, colour):
    red, green, blue = colour
    pixels = bytearray()
    centre = (size - 1) / 2
    radius = size * 0.45
    for y in range(size - 1, -1, -1):  # bottom-up rows
        for x in range(size):
            inside = (x - centre) ** 2 + (y - centre) ** 2 <= radius**2
            pixels += bytes((blue, green, red, 255)) if inside else bytes(4)
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask_row * size)


def icon(colour):
    sizes = (16, 32)
    images = [image(size, colour) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, colour in ICONS.items():
        with open(os.path.join(folder, name + ".ico"), "wb") as file:
            file.write(icon(colour))


if __name__ == "__main__":
    main()
