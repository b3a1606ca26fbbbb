#!/usr/bin/python3
"""Decodes image files with python3-pil, the outside reference: for each IN, writes
OUTDIR/<basename>.rgba holding width and height (4 bytes each, little-endian) and
the RGBA pixels, top row first; a file PIL cannot read gets no output.

usage: reference_decode.py OUTDIR IN..."""
import os
import struct
import sys

from PIL import Image


def main():
    out, files = sys.argv[1], sys.argv[2:]
    for path in files:
        try:
            im = Image.open(path).convert("RGBA")
        except Exception:
            continue
        with open(os.path.join(out, os.path.basename(path) + ".rgba"), "wb") as f:
            f.write(struct.pack("<II", im.width, im.height) + im.tobytes())


if __name__ == "__main__":
    main()
