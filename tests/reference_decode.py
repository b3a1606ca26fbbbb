#!/usr/bin/python3
"""Decodes image files with python3-pil, the outside reference: for each IN, writes
OUTDIR/<basename>.rgba holding width and height (4 bytes each, little-endian) and
the RGBA pixels, top row first; a file PIL cannot read gets no output. Every entry
of an icon file is written as OUTDIR/<basename>.<image offset>.rgba.

usage: reference_decode.py OUTDIR IN..."""
import os
import struct
import sys

from PIL import Image


def write(path, im):
    im = im.convert("RGBA")
    with open(path, "wb") as f:
        f.write(struct.pack("<II", im.width, im.height) + im.tobytes())


def main():
    out, files = sys.argv[1], sys.argv[2:]
    for path in files:
        name = os.path.join(out, os.path.basename(path))
        try:
            im = Image.open(path)
            if im.format == "ICO":
                for i, entry in enumerate(im.ico.entry):
                    write("%s.%d.rgba" % (name, entry["offset"]), im.ico.frame(i))
                continue
            write(name + ".rgba", im)
        except Exception:
            continue


if __name__ == "__main__":
    main()
