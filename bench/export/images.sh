#!/usr/bin/env bash
# Twenty camera-sized JPEGs (4000 x 3000) to one PDF side by side with
# img2pdf, and a 100-page file to PNG at 150 dpi side by side with
# `pdftoppm -png -r 150`, in the same run. Whole-process wall times (best of
# RUNS), peak memory, and our ratio to each peer.
#
#   bench/export/images.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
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

measure() {  # "ms kib" of one run
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{printf "%.1f %d\n", $1 * 1000, $2}' "$work/time"
}
best() { printf '%s\n' "$@" | sort -n | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

photos=("$work"/photo*.jpg)
ours_p=(); peer_p=(); ours_r=(); peer_r=()
for r in $(seq 1 "$runs"); do
  rm -f "$work/ours.pdf" "$work/img2pdf.pdf"
  ours_p+=("$(measure "$build/bench_images" photos "$work/ours.pdf" a4 "${photos[@]}")")
  peer_p+=("$(measure img2pdf --pagesize A4 -o "$work/img2pdf.pdf" "${photos[@]}")")
  rm -rf "$work/ours-png" "$work/peer-png"; mkdir "$work/ours-png" "$work/peer-png"
  ours_r+=("$(measure "$build/bench_images" pages "$work/pages.pdf" "$work/ours-png" 150)")
  peer_r+=("$(measure pdftoppm -png -r 150 "$work/pages.pdf" "$work/peer-png/page")")
done
o=$(best "${ours_p[@]}"); p=$(best "${peer_p[@]}")
echo "photos to PDF (20 x 4000x3000 JPEG, $(du -sh "$work"/photo*.jpg | awk '{s+=$1} END {print s}') MB):"
echo "  vellora: ${o% *} ms, peak ${o#* } KiB; img2pdf: ${p% *} ms, peak ${p#* } KiB; ratio $(ratio "${o% *}" "${p% *}")"
o=$(best "${ours_r[@]}"); p=$(best "${peer_r[@]}")
echo "100 pages to PNG at 150 dpi:"
echo "  vellora: ${o% *} ms, peak ${o#* } KiB; pdftoppm: ${p% *} ms, peak ${p#* } KiB; ratio $(ratio "${o% *}" "${p% *}")"
