#!/usr/bin/env bash
# What judging a change of the form's defaults costs the signature check:
# a form of COUNT pages, each with a text field that carries its own look (so
# that every page draws alike and all are drawn), drawn as the check draws it (the signed revision and the same
# with a white /DA, every page at two scales) beside mutool draw of the same
# file at the same two scales twice (the same pages, drawn as often). CPU
# time and peak memory, medians of RUNS interleaved runs, and the ratio.
#
#   bench/signatures/drawn_alike.sh [build-dir] [runs] [count]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-9}"
count="${3:-200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$work/form.pdf" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
objs = {}
objs[1] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [%s] /DA (/Helv 0 Tf 0 g) >> >>"
kids, fields = [], []
n = 4
look = "BT /Helv 12 Tf 4 10 Td (Pay 100 EUR to Alice) Tj ET"
objs[3] = ("<< /Type /XObject /Subtype /Form /BBox [0 0 350 30] /Resources << /Font << /Helv << /Type /Font "
           "/Subtype /Type1 /BaseFont /Helvetica >> >> >> /Length %d >>\nstream\n%s\nendstream" % (len(look), look))
for i in range(count):
    page, field = n, n + 1
    n += 2
    kids.append("%d 0 R" % page)
    fields.append("%d 0 R" % field)
    objs[page] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Annots [%d 0 R] >>" % field)
    objs[field] = ("<< /FT /Tx /T (f%d) /V (Pay 100 EUR to Alice) /Type /Annot /Subtype /Widget "
                   "/Rect [50 700 400 730] /P %d 0 R /F 4 /AP << /N 3 0 R >> >>" % (i, page))
objs[1] = objs[1] % " ".join(fields)
objs[2] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), count)
out = b"%PDF-1.7\n"
offsets = {}
for num in sorted(objs):
    offsets[num] = len(out)
    out += b"%d 0 obj\n%s\nendobj\n" % (num, objs[num].encode())
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % n
for num in range(1, n):
    out += b"%010d 00000 n \n" % offsets[num]
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, xref)
open(path, "wb").write(out)
PY
cat > "$work/mutool.sh" <<SH
#!/bin/sh
for r in 72 144 72 144; do mutool draw -q -r \$r -o /dev/null "$work/form.pdf" || exit 1; done
SH
chmod +x "$work/mutool.sh"
"$build/bench_drawn_alike" "$work/form.pdf"
python3 "$root/bench/interleave.py" --runs "$runs" --label "form defaults drawn, $count pages" \
  ours="$build/bench_drawn_alike $work/form.pdf" mutool="$work/mutool.sh"
