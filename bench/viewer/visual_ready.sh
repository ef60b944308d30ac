#!/usr/bin/env bash
# Start-up until visually ready, side by side with reference viewers, under
# Xvfb: a one-page file and a 2,016-page file, each RUNS times; prints the
# median of each and Vellora's ratio to each reference.
#
#   bench/viewer/visual_ready.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
timer=/work/shared/tools/visual-ready
[ -x "$timer" ] || timer="$root/../shared/tools/visual-ready"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A page with some text, then the same page 2,016 times.
/usr/bin/python3 - "$work/one.pdf" <<'PY'
import sys
text = b"BT /F1 18 Tf 50 760 Td 22 TL " + b" ".join(b"(Line %d of a page of plain text for the start-up timing.) '" % i for i in range(30)) + b" ET"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out = b"%PDF-1.4\n"; offs = []
for i, o in enumerate(objs, 1):
    offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(sys.argv[1], "wb").write(out)
PY
pages=$(printf '1,%.0s' $(seq 2016)); pages=${pages%,}
qpdf --empty --pages "$work/one.pdf" "$pages" -- "$work/big.pdf"

median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "none"; else print a[int((NR+1)/2)]}'; }
viewers=(vellora)
for ref in evince mupdf; do command -v $ref >/dev/null && viewers+=($ref); done
command_of() { case $1 in vellora) echo "$build/vellora" ;; *) echo "$1" ;; esac; }

# Runs are interleaved (one of each viewer in turn) so that a busy moment of
# the machine weighs on every viewer alike.
printf '%-10s %-8s %8s   %s\n' viewer file median runs
for file in one big; do
  declare -A all
  for _ in $(seq "$runs"); do
    for v in "${viewers[@]}"; do all[$v]+="$("$timer" 8 -- $(command_of $v) "$work/$file.pdf") "; done
  done
  declare -A ms
  for v in "${viewers[@]}"; do
    ms[$v]=$(printf '%s\n' ${all[$v]} | grep -v none | median)
    printf '%-10s %-8s %8s   %s\n' $v $file "${ms[$v]}" "${all[$v]}"
  done
  for ref in evince mupdf; do
    if [ -n "${ms[$ref]:-}" ] && [ "${ms[$ref]}" != none ] && [ "${ms[vellora]}" != none ]; then
      awk -v a="${ms[vellora]}" -v b="${ms[$ref]}" -v r=$ref -v f=$file 'BEGIN {printf "ratio vellora/%s (%s): %.2f\n", r, f, a / b}'
    fi
  done
  unset ms all
done
