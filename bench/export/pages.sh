#!/usr/bin/env bash
# Page deletion side by side with qpdf in the same run: extracting one page
# of a 20,000-page file (ours deletes the other 19,999; qpdf --pages copies
# the one), once of generated text pages and once of a real pdfTeX manual's
# pages repeated to 20,000, and splitting a 2,000-page file in ten parts of
# 200 (ours: ten exports in one process; qpdf --split-pages). The tools run
# in turn (bench/interleave.py: medians of CPU, wall and peak memory, and our
# ratios to qpdf); then the size of what each wrote, and ours over qpdf's.
#
#   bench/export/pages.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$root/bench/text_pages.py" "$work/big.pdf" 20000 "deletion benchmark"
/usr/bin/python3 "$root/bench/text_pages.py" "$work/split.pdf" 2000 "split benchmark"
# Real pages: the first pdfTeX-made manual this machine carries, its pages
# listed over and over to 20,000 (qpdf copies each listing of a page).
manual="$(find /usr/share/doc -name '*.pdf' -size +100k 2>/dev/null | sort | head -n 1 || true)"
if [ -n "$manual" ]; then
  n="$(qpdf --show-npages "$manual")"
  listing=()
  for _ in $(seq 1 $(( (20000 + n - 1) / n ))); do listing+=("$manual" "1-z"); done
  qpdf --empty --pages "${listing[@]}" -- "$work/real-all.pdf"
  qpdf --empty --pages "$work/real-all.pdf" 1-20000 -- "$work/real.pdf"
  rm "$work/real-all.pdf"
fi

sizes() {  # "ours qpdf": the bytes each wrote (all parts of a split) and the ratio
  local o q
  o="$(cat "$1" | wc -c)"; q="$(cat "$2" | wc -c)"
  awk -v o="$o" -v q="$q" 'BEGIN { printf "  written: vellora %d bytes, qpdf %d bytes, vellora/qpdf %.2f\n", o, q, o / q }'
}

extract() {  # label, source: page 10,001 alone
  "$root/bench/interleave.py" --runs "$runs" --label "$1" --clean "$work/ours.pdf" --clean "$work/qpdf.pdf" \
    "vellora=$build/bench_pages $work/ours.pdf $2 10000 10000" \
    "qpdf=qpdf --empty --pages $2 10001 -- $work/qpdf.pdf"
  sizes "$work/ours.pdf" "$work/qpdf.pdf"
  echo "  pages written: vellora $(qpdf --show-npages "$work/ours.pdf"), qpdf $(qpdf --show-npages "$work/qpdf.pdf")"
}

extract "extract page 10,001 of 20,000 generated pages" "$work/big.pdf"
if [ -n "$manual" ]; then
  extract "extract page 10,001 of 20,000 pages of $(basename "$manual")" "$work/real.pdf"
else
  echo "no pdfTeX manual under /usr/share/doc: real pages skipped"
fi

mkdir -p "$work/ours-split" "$work/qpdf-split"
"$root/bench/interleave.py" --runs "$runs" --label "split 2,000 pages in ten" \
  --clean "$work/ours-split" --clean "$work/qpdf-split" \
  "vellora=$build/bench_pages $work/ours-split/out.pdf $work/split.pdf 0 1999 10" \
  "qpdf=qpdf --split-pages=200 $work/split.pdf $work/qpdf-split/out-%d.pdf"
sizes <(cat "$work"/ours-split/*.pdf) <(cat "$work"/qpdf-split/*.pdf)
