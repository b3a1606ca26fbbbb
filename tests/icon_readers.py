#!/usr/bin/python3
"""What the icon readers installed here make of a file: for each reader, a line
"NAME fine", "NAME breaks WHY" or "NAME missing WHY" (not installed).

A reader is fine when it reads the file and every picture it shows is a right page:
one of the file's pages, given as PAGES, a JSON list of [width, height, r, g, b, a],
each page one colour, or the path of a PNG file of the right picture (fully transparent
pixels match whatever their colour).
python3-pil and gdk-pixbuf show the page they pick; ImageMagick and icotool every
page they read, with an exit status of 0.

usage: icon_readers.py FILE PAGES SCRATCH"""
import json
import os
import shutil
import subprocess
import sys


def right(pages, width, height, pixels):
    """Whether RGBA bytes of that size are one of the pages."""
    for page in pages:
        if isinstance(page, str):  # a right picture as a PNG file
            w, h, want = next(rgba_files([page]))
            if (w, h) == (width, height) and all(
                    want[i + 3] == 0 == pixels[i + 3] or want[i:i + 4] == pixels[i:i + 4]
                    for i in range(0, len(pixels), 4)):
                return True
            continue
        w, h, r, g, b, a = page
        if (w, h) != (width, height):
            continue
        ok = True
        for i in range(0, len(pixels), 4):
            px = pixels[i:i + 4]
            if a == 0 and px[3] == 0:
                continue
            if tuple(px) != (r, g, b, a):
                ok = False
                break
        if ok:
            return True
    return False


def pil(path, pages, scratch):
    try:
        from PIL import Image
    except ImportError:
        return "missing python3-pil is not installed"
    try:
        im = Image.open(path)
        im.load()
        im = im.convert("RGBA")
    except Exception as e:  # any refusal is the reader's answer
        return "breaks %s: %s" % (type(e).__name__, str(e)[:80])
    return "fine" if right(pages, im.width, im.height, im.tobytes()) else "breaks a wrong picture"


def gdk(path, pages, scratch):
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
    except Exception:
        return "missing gdk-pixbuf's Python binding (python3-gi, gir1.2-gdkpixbuf-2.0) is not installed"
    try:
        p = GdkPixbuf.Pixbuf.new_from_file(path)
    except Exception as e:
        return "breaks %s" % str(e)[:100]
    if not p.get_has_alpha():
        p = p.add_alpha(False, 0, 0, 0)
    data, stride, w, h = p.get_pixels(), p.get_rowstride(), p.get_width(), p.get_height()
    pixels = b"".join(data[y * stride:y * stride + 4 * w] for y in range(h))
    return "fine" if right(pages, w, h, pixels) else "breaks a wrong picture"


def rgba_files(files):
    from PIL import Image
    for f in files:
        im = Image.open(f).convert("RGBA")
        yield im.width, im.height, im.tobytes()


def magick(path, pages, scratch):
    if shutil.which("convert") is None:
        return "missing ImageMagick is not installed"
    out = os.path.join(scratch, "magick-%d.png")
    run = subprocess.run(["convert", path, "-define", "png:color-type=6", out],
                         capture_output=True, text=True)
    files = sorted(f for f in os.listdir(scratch) if f.startswith("magick-"))
    if run.returncode != 0 or not files or run.stderr.strip():
        return "breaks %s" % (run.stderr.strip().splitlines() or ["no picture"])[0][:100]
    for w, h, px in rgba_files(os.path.join(scratch, f) for f in files):
        if not right(pages, w, h, px):
            return "breaks a wrong picture"
    return "fine"


def icotool(path, pages, scratch):
    if shutil.which("icotool") is None:
        return "missing icoutils is not installed"
    out = os.path.join(scratch, "icotool")
    os.makedirs(out, exist_ok=True)
    run = subprocess.run(["icotool", "-x", "-o", out, path], capture_output=True, text=True)
    files = sorted(os.listdir(out))
    if run.returncode != 0 or not files:
        return "breaks %s" % (run.stderr.strip().splitlines() or ["no picture"])[0][:100]
    for w, h, px in rgba_files(os.path.join(out, f) for f in files):
        if not right(pages, w, h, px):
            return "breaks a wrong picture"
    return "fine"


def main():
    path, pages, scratch = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    for name, reader in (("pil", pil), ("gdk_pixbuf", gdk), ("imagemagick", magick), ("icoutils", icotool)):
        where = os.path.join(scratch, name)
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        print(name, reader(path, pages, where))


if __name__ == "__main__":
    main()
