#!/usr/bin/env bash
# Merging ten distinct 200-page files (each its own text, written apart),
# each file's pages reversed, side by side with `qpdf --empty --pages ... --`
# and `mutool merge` in the same run; ours and qpdf also turn every other
# page. The three run in turn; medians of CPU, wall and peak memory of RUNS
# runs each, and our ratios to each peer (bench/interleave.py); then the size
# of what each wrote against qpdf's. Once with generated pages and once with
# real ones: a pdfTeX-made manual from /usr/share/doc, its pages listed over
# and over to 200, in ten files.
#
# Pinned to cores 4-7, 5 interleaved runs, load 30 (CPU times inflated):
#   generated pages: 455 ms, 0.04 x qpdf, 0.85 x mutool; 0.93 x qpdf's size
#   real pages:      473 ms, 0.35 x qpdf, 1.30 x mutool (1.21 x over 9
#                    interleaved pairs at load 26-29); 1.00 x qpdf's size
# Before imports reached MuPDF's document only when shown, the real row was
# 2.13 x mutool (0.78 x of that CPU now, peak 38.5 -> 33.8 MiB; mutool 14.7).
# What is left (perf): reading each source into the model 27 % (its parse
# 22 %), copying the other sources' objects 16 %, loading the libraries 11 %,
# writing 7 %, the atomic write to disk 6 %; a third of all samples are
# first touches of fresh heap.
#
#   bench/export/merge.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Ten files with a line of text naming the file and the page, and a drawing,
# on every page: no two share an object, as ten documents from a user's
# folder would not.
files=()
for i in $(seq 1 10); do
  /usr/bin/python3 "$root/bench/text_pages.py" "$work/in$i.pdf" 200 "merge benchmark, file $i"
  files+=("$work/in$i.pdf")
done

merge() {  # label, then the ten files
  local label="$1"; shift
  local qpdf_pages=() mutool_pages=()
  for f in "$@"; do qpdf_pages+=("$f" "z-1"); mutool_pages+=("$f" "N-1"); done
  # The same work for each pair: qpdf turns every other page as ours does;
  # `mutool merge` cannot turn, so it is set against a merge of ours that
  # does not turn either.
  "$root/bench/interleave.py" --runs "$runs" --label "$label, every other page turned" \
    --clean "$work/ours-turned.pdf" --clean "$work/qpdf.pdf" \
    "vellora=$build/bench_merge $work/ours-turned.pdf 200 $*" \
    "qpdf=qpdf --empty --pages ${qpdf_pages[*]} -- --rotate=+90:1-z:even $work/qpdf.pdf"
  "$root/bench/interleave.py" --runs "$runs" --label "$label, no page turned" \
    --clean "$work/ours.pdf" --clean "$work/mutool.pdf" \
    "vellora=$build/bench_merge --no-turn $work/ours.pdf 200 $*" \
    "mutool=mutool merge -o $work/mutool.pdf ${mutool_pages[*]}"
  local q
  q="$(wc -c < "$work/qpdf.pdf")"
  for out in ours-turned qpdf ours mutool; do
    local bytes
    bytes="$(wc -c < "$work/$out.pdf")"
    echo "  $out: $(qpdf --show-npages "$work/$out.pdf") pages, $bytes bytes, $(awk -v b="$bytes" -v q="$q" 'BEGIN { printf "%.2f", b / q }') x qpdf's"
  done
}

merge "merge 10 files of 200 generated pages" "${files[@]}"

manual="$(find /usr/share/doc -name '*.pdf' -size +100k 2>/dev/null | sort | head -n 1 || true)"
if [ -z "$manual" ]; then
  echo "no pdfTeX manual under /usr/share/doc: real pages skipped"
  exit 0
fi
n="$(qpdf --show-npages "$manual")"
listing=()
for _ in $(seq 1 $(( (200 + n - 1) / n ))); do listing+=("$manual" "1-z"); done
qpdf --empty --pages "${listing[@]}" -- "$work/real-all.pdf"
real=()
for i in $(seq 1 10); do
  qpdf --empty --pages "$work/real-all.pdf" 1-200 -- "$work/real$i.pdf"
  real+=("$work/real$i.pdf")
done
merge "merge 10 files of 200 pages of $(basename "$manual")" "${real[@]}"
