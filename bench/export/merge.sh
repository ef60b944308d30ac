#!/usr/bin/env bash
# Merging ten distinct 200-page files (each its own text, written apart),
# each file's pages reversed. The same work for each pair: ours and
# `qpdf --empty --pages ... --` also turn every other page; ours with
# --no-turn and `mutool merge` turn none. Each pair runs in turn; medians of
# CPU, wall and peak memory of RUNS runs each, and our ratios to the peer
# (bench/interleave.py); then the size of what each wrote against qpdf's.
# Once with generated pages and once with real ones: a pdfTeX-made manual
# from /usr/share/doc, its pages listed over and over to 200, in ten files.
#
# Pinned to cores 4-7, 5 interleaved runs, load 19 (another suite on 0-3):
#   generated, turned:     220 ms, 0.03 x qpdf (peak 0.82 x); 0.93 x its size
#   generated, not turned: 185 ms, 0.43 x mutool (peak 1.52 x)
#   real, turned:          332 ms, 0.21 x qpdf (peak 0.71 x); 1.00 x its size
#   real, not turned:      271 ms, 0.67 x mutool (peak 2.08 x)
# The build before these rows (load 28-31) measured real pages at 0.71 x
# mutool turned and 0.55 x not turned: once the work is the same, the merge
# is no slower than mutool's. Its output is byte-identical to that build's.
# What is left (perf, real pages): first touches of fresh heap, most of them
# 2 MiB pages the engine thread's heap asks for (a third of the CPU; without
# them it took 1.85 x the CPU), reading each source into the model (22 %),
# copying the other sources' objects into the written document (about
# 20 %: their dictionaries; stream data is shared, not copied), loading the
# libraries. Peak memory stays about 2 x mutool's: each source is held
# parsed, with its file's bytes, until the save.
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
