#!/usr/bin/env bash
# Twenty camera-sized JPEGs (4000 x 3000) to one PDF side by side with
# img2pdf, and a 100-page file to PNG at 150 dpi side by side with
# `pdftoppm -png -r 150`, in the same run. Whole processes run in turn;
# medians of CPU, wall and peak memory of RUNS runs each, and our ratios to
# the peer (bench/interleave.py).
#
#   bench/export/images.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys, random
from PIL import Image, ImageDraw
work = sys.argv[1]
random.seed(7)
for i in range(20):
    im = Image.effect_noise((4000, 3000), 40).convert("RGB")
    d = ImageDraw.Draw(im)
    for _ in range(40):
        x, y = random.randrange(4000), random.randrange(3000)
        d.ellipse((x, y, x + 600, y + 400), fill=(random.randrange(256), random.randrange(256), random.randrange(256)))
    im.save(f"{work}/photo{i:02d}.jpg", quality=90)
PY
# 100 pages of text and shapes.
/usr/bin/python3 "$root/bench/text_pages.py" "$work/pages.pdf" 100 "page image benchmark" 40

photos=("$work"/photo*.jpg)
mkdir "$work/ours-png" "$work/peer-png"
"$root/bench/interleave.py" --runs "$runs" \
  --label "photos to PDF (20 x 4000x3000 JPEG, $(du -cm "$work"/photo*.jpg | awk 'END {print $1}') MiB)" \
  --clean "$work/ours.pdf" --clean "$work/img2pdf.pdf" \
  "vellora=$build/bench_images photos $work/ours.pdf a4 ${photos[*]}" \
  "img2pdf=img2pdf --pagesize A4 -o $work/img2pdf.pdf ${photos[*]}"
"$root/bench/interleave.py" --runs "$runs" --label "100 pages to PNG at 150 dpi" \
  --clean "$work/ours-png" --clean "$work/peer-png" \
  "vellora=$build/bench_images pages $work/pages.pdf $work/ours-png 150" \
  "pdftoppm=pdftoppm -png -r 150 $work/pages.pdf $work/peer-png/page"
