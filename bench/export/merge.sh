#!/usr/bin/env bash
# Merging ten distinct 200-page files (each its own text, written apart),
# each file's pages reversed, side by side with `qpdf --empty --pages ... --`
# and `mutool merge` in the same run; ours and qpdf also turn every other
# page. The three run in turn; medians of CPU, wall and peak memory of RUNS
# runs each, and our ratios to each peer (bench/interleave.py).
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

qpdf_pages=(); mutool_pages=()
for f in "${files[@]}"; do qpdf_pages+=("$f" "z-1"); mutool_pages+=("$f" "N-1"); done
"$root/bench/interleave.py" --runs "$runs" --label "merge 10 files of 200 pages" \
  --clean "$work/ours.pdf" --clean "$work/qpdf.pdf" --clean "$work/mutool.pdf" \
  "vellora=$build/bench_merge $work/ours.pdf 200 ${files[*]}" \
  "qpdf=qpdf --empty --pages ${qpdf_pages[*]} -- --rotate=+90:1-z:even $work/qpdf.pdf" \
  "mutool=mutool merge -o $work/mutool.pdf ${mutool_pages[*]}"
for out in ours qpdf mutool; do
  echo "  $out: $(pdfinfo "$work/$out.pdf" | awk '/^Pages:/ {print $2}') pages"
done
