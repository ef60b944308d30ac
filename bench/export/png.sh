#!/usr/bin/env bash
# PNG encoding of one A4 page at 300 dpi (about 2480 x 3508), a page of text and a
# page that is one photo, both drawn by `mutool draw`:
#   - the window's page image (RGBA, unfiltered, level 1 or stored) next to
#     the floor under it: zlib alone on the same rows at the same level;
#   - the exported page image (RGB, adaptive filters, level 1) next to
#     Pillow writing the same PNG (adaptive filters, level 1).
# Each is a process of ROUNDS encodings timed in CPU; the processes run in
# turn, RUNS times, and the medians are printed with our ratio to the peer.
# BEFORE, when given, is another build's bench_png run in the same turns.
#
#   bench/export/png.sh [build-dir] [runs] [before-bench_png]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-7}"
before="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A4 pages: the text pages' letter box swapped for A4 (same length, so the
# cross-reference offsets still hold).
/usr/bin/python3 "$root/bench/text_pages.py" "$work/letter.pdf" 1 "page image benchmark" 40
/usr/bin/python3 - "$work" <<'PY'
import sys, random
from PIL import Image, ImageDraw, ImageFilter
work = sys.argv[1]
data = open(f"{work}/letter.pdf", "rb").read()
open(f"{work}/text.pdf", "wb").write(data.replace(b"/MediaBox [0 0 612 792]", b"/MediaBox [0 0 595 842]"))
random.seed(7)
# A camera photo's texture over the whole page, at the page's own pixel size:
# it packs far less than the window asks of a page before packing it.
im = Image.effect_noise((2480, 3508), 40).convert("RGB")
d = ImageDraw.Draw(im)
for _ in range(40):
    x, y = random.randrange(2480), random.randrange(3508)
    d.ellipse((x, y, x + 500, y + 350), fill=(random.randrange(256), random.randrange(256), random.randrange(256)))
im.filter(ImageFilter.GaussianBlur(0.8)).save(f"{work}/photo.jpg", quality=90, dpi=(300, 300))
PY
img2pdf --pagesize A4 --fit into -o "$work/photo.pdf" "$work/photo.jpg"
for page in text photo; do
  mutool draw -q -r 300 -c rgba -F pam -o "$work/$page.pam" "$work/$page.pdf" 1
  /usr/bin/python3 - "$work/$page.pam" "$work/$page.rgba" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
header, _, pixels = data.partition(b"ENDHDR\n")
fields = dict(line.split(b" ", 1) for line in header.splitlines()[1:] if b" " in line)
assert int(fields[b"DEPTH"]) == 4, fields
open(sys.argv[2], "wb").write(pixels)
open(sys.argv[2] + ".size", "w").write(f"{int(fields[b'WIDTH'])} {int(fields[b'HEIGHT'])}")
PY
done

/usr/bin/python3 - "$build/bench_png" "$work" "$runs" "$before" <<'PY'
import os, statistics, subprocess, sys
ours, work, runs, before = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rounds = "5"
pillow = ("import io, sys, time\nfrom PIL import Image\n"
          "im = Image.frombytes('RGBA', (int(sys.argv[3]), int(sys.argv[4])), open(sys.argv[1], 'rb').read()).convert('RGB')\n"
          "times = []\n"
          "for _ in range(int(sys.argv[2])):\n"
          "    out = io.BytesIO(); t = time.process_time()\n"
          "    im.save(out, 'PNG', compress_level=1, dpi=(300, 300)); times.append(time.process_time() - t)\n"
          "times.sort(); print('%.2f %d' % (times[len(times) // 2] * 1000, len(out.getvalue())))\n")

def rows(page):
    pixels = f"{work}/{page}.rgba"
    size = open(pixels + ".size").read().split()
    out = [
        ("window", [ours, "window", pixels, *size, rounds]),
        ("window: zlib alone", [ours, "deflate", pixels, *size, rounds]),
        ("export", [ours, "export", pixels, *size, rounds]),
        ("export: Pillow", ["/usr/bin/python3", "-c", pillow, pixels, rounds, *size]),
    ]
    if before:
        out += [("window before", [before, "window", pixels, *size, rounds]),
                ("export before", [before, "export", pixels, *size, rounds])]
    return out

for page in ("text", "photo"):
    table = rows(page)
    times = {name: [] for name, _ in table}
    sizes = {}
    for _ in range(runs):
        for name, argv in table:
            ms, length = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()
            times[name].append(float(ms))
            sizes[name] = int(length)
    print(f"A4 {page} page at 300 dpi, {' x '.join(open(f'{work}/{page}.rgba.size').read().split())}: CPU ms per encoding, median of {runs} interleaved "
          f"processes of {rounds}, load average {os.getloadavg()[0]:.1f}")
    median = {name: statistics.median(t) for name, t in times.items()}
    for name, _ in table:
        line = f"  {name:<20} {median[name]:8.1f} ms  {sizes[name]:>10} bytes"
        if ":" in name:
            base = name.split(":")[0]
            line += f"   {base}/peer {median[base] / median[name]:.2f}"
        print(line)
    if before:
        for name in ("window", "export"):
            print(f"  {name} after/before {median[name] / median[name + ' before']:.2f}")
PY
