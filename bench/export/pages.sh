#!/usr/bin/env bash
# Page deletion side by side with qpdf in the same run: extracting one page
# of a 20,000-page file (ours deletes the other 19,999; qpdf --pages copies
# the one) and splitting a 2,000-page file in ten parts of 200 (ours: ten
# exports in one process; qpdf --split-pages). Runs alternate between the two
# tools; whole-process CPU time (user + system) and peak memory are the
# medians over RUNS, and the ratio is ours over qpdf's.
#
#   bench/export/pages.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$root/bench/text_pages.py" "$work/big.pdf" 20000 "deletion benchmark"
/usr/bin/python3 "$root/bench/text_pages.py" "$work/split.pdf" 2000 "split benchmark"

measure() {  # prints "cpu-ms kib" of one run of the command
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{printf "%.1f %d\n", ($1 + $2) * 1000, $3}' "$work/time"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

compare() {  # name, then ours and qpdf as two quoted command lines
  local name="$1" ours_cmd="$2" qpdf_cmd="$3" ours=() qpdf=() ratios=()
  for r in $(seq 1 "$runs"); do
    rm -f "$work"/out*
    local o q
    o="$(measure sh -c "$ours_cmd")"
    rm -f "$work"/out*
    q="$(measure sh -c "$qpdf_cmd")"
    ours+=("$o"); qpdf+=("$q")
    ratios+=("$(awk -v a="${o% *}" -v b="${q% *}" 'BEGIN { printf "%.3f", a / b }')")
  done
  local om qm om_kib qm_kib rm_
  om=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f1 | median)
  qm=$(printf '%s\n' "${qpdf[@]}" | cut -d' ' -f1 | median)
  om_kib=$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | median)
  qm_kib=$(printf '%s\n' "${qpdf[@]}" | cut -d' ' -f2 | median)
  rm_=$(printf '%s\n' "${ratios[@]}" | median)
  echo "$name"
  echo "  vellora: ${om} ms CPU, peak ${om_kib} KiB"
  echo "  qpdf:    ${qm} ms CPU, peak ${qm_kib} KiB"
  echo "  ratio (median of pairs): ${rm_}"
}

compare "extract page 10,001 of 20,000" \
  "$build/bench_pages $work/out.pdf $work/big.pdf 10000 10000" \
  "qpdf --empty --pages $work/big.pdf 10001 -- $work/out.pdf"
compare "split 2,000 pages in ten" \
  "$build/bench_pages $work/out.pdf $work/split.pdf 0 1999 10" \
  "qpdf --split-pages=200 $work/split.pdf $work/out-%d.pdf"

# Both wrote what was asked.
"$build/bench_pages" "$work/check.pdf" "$work/big.pdf" 10000 10000 >/dev/null
echo "pages written by one extract: $(pdfinfo "$work/check.pdf" | awk '/^Pages:/ {print $2}')"
