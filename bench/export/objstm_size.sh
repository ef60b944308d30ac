#!/usr/bin/env bash
# Saves of a file whose objects sit in object streams (what qpdf
# --object-streams=generate and many writers produce), next to qpdf doing the
# same work: the whole file exported (the engine's page assembly of every
# page, as the organiser saves it) against qpdf's copy, and page 1 extracted
# against qpdf's extract of it. Prints each output's size and our ratio, then
# the times (bench/interleave.py: interleaved runs, medians of CPU, wall and
# peak memory, and our ratios to qpdf). The file is the PDF manuals on this
# machine, repeated to about 2.5 MB.
#
#   bench/export/objstm_size.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

manuals=()
for f in /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf /usr/share/doc/libtasn1-doc/libtasn1.pdf; do
  [ -f "$f" ] && manuals+=("$f")
done
[ "${#manuals[@]}" -gt 0 ] || { echo "no PDF manuals found on this machine"; exit 1; }
pages=()
while :; do
  pages+=("${manuals[@]}")
  qpdf --empty --pages "${pages[@]}" -- "$work/plain.pdf"
  [ "$(stat -c %s "$work/plain.pdf")" -ge 2500000 ] && break
done
qpdf --object-streams=generate "$work/plain.pdf" "$work/source.pdf"
n="$(qpdf --show-npages "$work/source.pdf")"
echo "source: $(stat -c %s "$work/source.pdf") bytes, $n pages, objects in object streams"

size() { stat -c %s "$1"; }
report() {  # label ours peer
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-22s ours %10d bytes  qpdf %10d bytes  ours/qpdf %.3f\n", l, a, b, a / b }'
}
"$build/bench_pages" "$work/whole.pdf" "$work/source.pdf" 0 "$((n - 1))" > /dev/null
qpdf --object-streams=generate "$work/source.pdf" "$work/whole-qpdf.pdf"
report "whole export" "$(size "$work/whole.pdf")" "$(size "$work/whole-qpdf.pdf")"
"$build/bench_pages" "$work/first.pdf" "$work/source.pdf" 0 0 > /dev/null
qpdf --object-streams=generate --empty --pages "$work/source.pdf" 1 -- "$work/first-qpdf.pdf"
report "page 1 extracted" "$(size "$work/first.pdf")" "$(size "$work/first-qpdf.pdf")"
qpdf --check "$work/whole.pdf" > /dev/null && qpdf --check "$work/first.pdf" > /dev/null && echo "qpdf --check: both sound"

"$root/bench/interleave.py" --runs "$runs" --label "whole export of $n pages" \
  --clean "$work/ours.pdf" --clean "$work/peer.pdf" \
  "vellora=$build/bench_pages $work/ours.pdf $work/source.pdf 0 $((n - 1))" \
  "qpdf=qpdf --object-streams=generate $work/source.pdf $work/peer.pdf"
