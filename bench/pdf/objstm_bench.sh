#!/usr/bin/env bash
# Exports from files whose objects stand in one large object stream, side by
# side with qpdf rewriting the same file (which reads and writes every
# member, the work our export of page 1 does: it keeps the first source's
# document, so every member the catalog reaches) and with the build before
# (bench/interleave.py: interleaved runs, medians of CPU, wall and peak, our
# ratios to each peer). The files are made by objstm_files.py:
#   - 96,000 members of 1,000 bytes, the header listing them out of place,
#     page 1 exported;
#   - 240,000 members of 1,000 bytes in order, page 1 exported;
#   - 800 pages whose content lengths share one object stream with 200
#     strings of 1 MiB, every page exported;
#   - 20,000 pages whose page dictionaries and lengths stand in one object
#     stream in reverse page order, every page exported;
#   - 20 pages whose dictionaries stand past 256 MiB of an object stream,
#     every page exported (qpdf and our page count must both say 20).
# BEFORE is a build directory of the code before (left out when it has no
# bench_pages).
#
#   bench/pdf/objstm_bench.sh [build-dir] [runs] [before-build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
before="${3:-/work/main/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make="$root/bench/pdf/objstm_files.py"

"$make" members 96000 1000 out-of-place "$work/members-96000.pdf"
"$make" members 240000 1000 in-order "$work/members-240000.pdf"
"$make" lengths 800 200 1048576 "$work/lengths-800.pdf"
"$make" reverse 20000 "$work/reverse-20000.pdf"
"$make" past-limit 20 $((300 << 20)) "$work/past-limit-20.pdf"

bench() {
  local name="$1" last="$2" label="$3"
  local file="$work/$name.pdf"
  echo "$name.pdf: $(stat -c %s "$file") bytes, $(qpdf --show-npages "$file") pages by qpdf"
  "$build/bench_pages" "$work/ours.pdf" "$file" 0 "$last" > /dev/null
  qpdf --check "$work/ours.pdf" > /dev/null && echo "qpdf --check of ours: sound, $(qpdf --show-npages "$work/ours.pdf") pages"
  local peers=("qpdf-all=qpdf $file $work/peer.pdf")
  [ -x "$before/bench_pages" ] && peers+=("before=$before/bench_pages $work/before.pdf $file 0 $last")
  "$root/bench/interleave.py" --runs "$runs" --label "$label" \
    --clean "$work/ours.pdf" --clean "$work/peer.pdf" --clean "$work/before.pdf" \
    "vellora=$build/bench_pages $work/ours.pdf $file 0 $last" "${peers[@]}"
}

bench members-96000 0 "page 1 of 96,000 members listed out of place"
bench members-240000 0 "page 1 of 240,000 members in order"
bench lengths-800 799 "800 pages, lengths among 200 strings of 1 MiB"
bench reverse-20000 19999 "20,000 pages, dictionaries and lengths reversed in one stream"
bench past-limit-20 19 "20 pages past 256 MiB of an object stream"
