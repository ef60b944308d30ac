#!/usr/bin/env bash
# Merging ten 200-page files, each file's pages reversed, side by side with
# `qpdf --empty --pages ... --` and `mutool merge` in the same run; ours and
# qpdf also turn every other page. Whole-process times (best of RUNS), peak
# memory, and our ratio to the faster peer.
#
#   bench/export/merge.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One 200-page file with a line of text and a drawing on every page, then ten
# copies with their own file identity.
/usr/bin/python3 "$root/bench/text_pages.py" "$work/base.pdf" 200 "merge benchmark"
files=()
for i in $(seq 1 10); do
  qpdf --deterministic-id "$work/base.pdf" "$work/in$i.pdf"
  files+=("$work/in$i.pdf")
done

best() { sort -n | head -1; }
measure() {  # prints "ms kib" of one run of the command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{printf "%.1f %d\n", $1 * 1000, $2}' "$work/time"
}

ours=(); qpdf_t=(); mutool_t=()
qpdf_pages=(); mutool_pages=()
for f in "${files[@]}"; do qpdf_pages+=("$f" "z-1"); mutool_pages+=("$f" "N-1"); done
for r in $(seq 1 "$runs"); do
  rm -f "$work/ours.pdf"
  ours+=("$(measure "$build/bench_merge" "$work/ours.pdf" 200 "${files[@]}")")
  qpdf_t+=("$(measure qpdf --empty --pages "${qpdf_pages[@]}" -- --rotate=+90:1-z:even "$work/qpdf.pdf")")
  mutool_t+=("$(measure mutool merge -o "$work/mutool.pdf" "${mutool_pages[@]}")")
done
o=$(printf '%s\n' "${ours[@]}" | sort -n | head -1)
qp=$(printf '%s\n' "${qpdf_t[@]}" | sort -n | head -1)
mu=$(printf '%s\n' "${mutool_t[@]}" | sort -n | head -1)
pages=$(pdfinfo "$work/ours.pdf" | awk '/^Pages:/ {print $2}')
echo "pages written: $pages"
echo "vellora: ${o% *} ms, peak ${o#* } KiB"
echo "qpdf:    ${qp% *} ms, peak ${qp#* } KiB"
echo "mutool:  ${mu% *} ms, peak ${mu#* } KiB"
faster=$(printf '%s\n%s\n' "${qp% *}" "${mu% *}" | sort -n | head -1)
awk -v a="${o% *}" -v b="$faster" 'BEGIN { printf "ratio to the faster peer: %.2f\n", a / b }'
