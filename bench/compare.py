#!/usr/bin/env python3
"""Whole-process comparison of orvbmp with python3-pil and ImageMagick.

Makes the pictures once (4096 x 4096, with python3-pil and orvbmp itself), times
each task with hyperfine (median of the runs) and measures peak memory with
/usr/bin/time, then prints one line per task:
    ratio compare/NAME VALUE
VALUE is orvbmp's median time over the faster peer's, in the same run.

The folder tasks convert many small files (the bitmaps of the shared corpus and
the sample icons and cursors) into PNG: orvbmp's batch on every core and with -j 1,
against python3-pil converting the same files in one process. Each run writes into
an empty folder.
"""

import glob
import json
import os
import random
import subprocess
import sys
import tempfile

SIDE = 4096


def make_pictures(tool, folder):
    os.makedirs(folder, exist_ok=True)
    photo = os.path.join(folder, "photo24.bmp")
    graphic = os.path.join(folder, "graphic8.bmp")
    if not (os.path.exists(photo) and os.path.exists(graphic)):
        from PIL import Image, ImageDraw, ImageFilter
        rng = random.Random(7)
        # Photo-like: a smooth colour field with a fine grain, as a camera picture has.
        small = Image.new("RGB", (48, 48))
        small.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(48 * 48)])
        field = small.resize((SIDE, SIDE), Image.BICUBIC)
        grain = Image.effect_noise((SIDE, SIDE), 40).filter(ImageFilter.GaussianBlur(1.2)).convert("RGB")
        Image.blend(field, grain, 0.10).save(photo)
        # Graphic: flat shapes in 256 colours, as palette pictures usually are.
        g = Image.new("P", (SIDE, SIDE), 0)
        g.putpalette([rng.randrange(256) for _ in range(768)])
        d = ImageDraw.Draw(g)
        for _ in range(600):
            x, y = rng.randrange(SIDE), rng.randrange(SIDE)
            d.rectangle([x, y, x + rng.randrange(40, 900), y + rng.randrange(40, 900)], fill=rng.randrange(256))
            x, y, r = rng.randrange(SIDE), rng.randrange(SIDE), rng.randrange(20, 400)
            d.ellipse([x - r, y - r, x + r, y + r], fill=rng.randrange(256))
        g.save(graphic)
    png = os.path.join(folder, "photo24.png")
    rle = os.path.join(folder, "graphic8-rle.bmp")
    if not os.path.exists(png):
        from PIL import Image
        Image.open(photo).save(png)
    if not os.path.exists(rle):
        subprocess.run([tool, "convert", graphic, rle, "--format", "bmp-rle", "--bpp", "8"], check=True)
    return {"photo24.bmp": photo, "graphic8.bmp": graphic, "photo24.png": png, "graphic8-rle.bmp": rle}


HERE = os.path.dirname(os.path.abspath(__file__))


def folder_files():
    corpus = os.path.join(HERE, "..", "..", "shared", "corpus", "bmpsuite")
    samples = os.path.join(HERE, "..", "samples")
    files = [f for part in ("g", "b", "x") for f in sorted(glob.glob(os.path.join(corpus, part, "*.bmp")))]
    files += sorted(glob.glob(os.path.join(samples, "*.ico")) + glob.glob(os.path.join(samples, "*.cur")))
    return [os.path.normpath(f) for f in files]


PIL_FOLDER = """import os, sys
from PIL import Image
out = sys.argv[1]
for f in sys.argv[2:]:
    try:
        Image.open(f).save(os.path.join(out, os.path.splitext(os.path.basename(f))[0] + ".png"))
    except Exception as e:
        print(f, e, file=sys.stderr)
"""


def pil(source, target, mode=None):
    convert = f".convert('{mode}')" if mode else ""
    return f"/usr/bin/python3 -c \"from PIL import Image; Image.open('{source}'){convert}.save('{target}')\""


def folder_tasks(tool, folder, out):
    files = folder_files()
    if not files:
        return []
    script = os.path.join(folder, "pil_folder.py")
    with open(script, "w") as f:
        f.write(PIL_FOLDER)
    names = " ".join(files)
    o = lambda name: os.path.join(out, name)
    # Each side starts from an empty folder, made before the run and not timed.
    prepare = f"sh -c 'rm -rf {o('folder-a')} {o('folder-b')} {o('folder-c')} && mkdir {o('folder-b')}'"
    peer = {"python3-pil": f"/usr/bin/python3 {script} {o('folder-b')} {names}"}
    return [
        ("folder-to-png", f"{tool} convert --to png --out-dir {o('folder-a')} {names}", peer, prepare,
         {"orvbmp": o("folder-a"), "python3-pil": o("folder-b")}),
        ("folder-to-png-j1", f"{tool} convert --to png --out-dir {o('folder-c')} -j 1 {names}", peer, prepare,
         {"orvbmp": o("folder-c"), "python3-pil": o("folder-b")}),
    ]


def tasks(tool, pics, out):
    o = lambda name: os.path.join(out, name)
    return [
        ("bmp24-to-png", f"{tool} convert {pics['photo24.bmp']} {o('a.png')}",
         {"python3-pil": pil(pics["photo24.bmp"], o("b.png")), "imagemagick": f"convert {pics['photo24.bmp']} {o('c.png')}"}),
        ("png-to-bmp24", f"{tool} convert {pics['photo24.png']} {o('a.bmp')}",
         {"python3-pil": pil(pics["photo24.png"], o("b.bmp")), "imagemagick": f"convert {pics['photo24.png']} {o('c.bmp')}"}),
        ("bmp24-to-bmp24", f"{tool} convert {pics['photo24.bmp']} {o('d.bmp')}",
         {"python3-pil": pil(pics["photo24.bmp"], o("e.bmp")), "imagemagick": f"convert {pics['photo24.bmp']} {o('f.bmp')}"}),
        ("bmp8-to-png", f"{tool} convert {pics['graphic8.bmp']} {o('g.png')}",
         {"python3-pil": pil(pics["graphic8.bmp"], o("h.png")), "imagemagick": f"convert {pics['graphic8.bmp']} {o('i.png')}"}),
        ("rle8-to-bmp8", f"{tool} convert {pics['graphic8-rle.bmp']} {o('j.bmp')} --bpp 8",
         {"python3-pil": pil(pics["graphic8-rle.bmp"], o("k.bmp")),
          "imagemagick": f"convert {pics['graphic8-rle.bmp']} -type palette -compress none {o('l.bmp')}"}),
    ]


def median_seconds(commands, runs, prepare=None):
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        args = ["hyperfine", "--style", "none", "-N", "-w", "1", "-r", str(runs), "--export-json", report.name]
        if prepare:
            # The damaged files of the corpus fail in both, which makes orvbmp's status 1.
            args += ["--prepare", prepare, "-i"]
        subprocess.run(args + commands, check=True, stdout=subprocess.DEVNULL)
        with open(report.name) as f:
            return [r["median"] for r in json.load(f)["results"]]


def size_of(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))
    return os.path.getsize(path) if os.path.exists(path) else 0


def peak_mib(command):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command + " >/dev/null 2>&1"],
                       capture_output=True, text=True)
    return int(r.stderr.strip().splitlines()[-1]) / 1024.0


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    pics = make_pictures(tool, os.path.join(folder, "pictures"))
    out = os.path.join(folder, "out")
    os.makedirs(out, exist_ok=True)
    ratios = []
    print(f"{'task':16} {'tool':12} {'median s':>9} {'peak MiB':>9} {'bytes':>10}")
    everything = [(n, ours, peers, None, None) for n, ours, peers in tasks(tool, pics, out)]
    everything += folder_tasks(tool, folder, out)
    for name, ours, peers, prepare, targets in everything:
        commands = [ours] + list(peers.values())
        times = median_seconds(commands, runs, prepare)
        for label, command, seconds in zip(["orvbmp"] + list(peers), commands, times):
            if targets:
                target = targets[label]
            else:
                target = command.split()[-1] if label != "python3-pil" else command.split("'")[-2]
                if label == "orvbmp" and command.endswith("--bpp 8"):
                    target = command.split()[-3]
            if prepare:
                subprocess.run(prepare, shell=True, check=True)
            peak = peak_mib(command)
            print(f"{name:16} {label:12} {seconds:9.3f} {peak:9.1f} {size_of(target):10d}")
        ratios.append((name, times[0] / min(times[1:])))
    for name, value in ratios:
        print(f"ratio compare/{name} {value:.2f}")


if __name__ == "__main__":
    main()
