#!/usr/bin/env bash
# Page 1 extracted from files whose objects stand in one large object
# stream, side by side with qpdf extracting it and with the build before
# (bench/interleave.py: interleaved runs, medians of CPU, wall and peak
# memory, and our ratios to each peer):
#   - 32,000 members of 1,000 bytes, every one reachable from the catalog
#     (none from the page);
#   - 65,542 members of about 100 bytes, link annotations page 1 shows;
#   - 200 members of 100 KB of random letters (spans of them do not fit
#     the store's bound), which the catalog lists last first, so that every
#     read goes back.
# The files are made here. BEFORE is a build directory of the code before
# (its bench_pages is run; left out when it has none).
#
# Our page 1 keeps the document's own entries, as a save of the document
# with the other pages deleted does: the catalog's /Members of the first
# file, so all 32,000 members are read and written again. qpdf's page
# extraction (qpdf) copies the page alone and never reads that stream; its
# rewrite of the whole file (qpdf-all) reads and writes every member, the
# same work as ours.
#
#   bench/pdf/member_reads.sh [build-dir] [runs] [before-build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
before="${3:-/work/main/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import struct, sys, zlib

def objstm_file(path, direct, members):
    """Objects `direct` in the file, `members` in one Flate object stream,
    a cross-reference stream."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    rows = {}
    for num, body in direct:
        rows[num] = (1, len(out), 0)
        out += b"%d 0 obj\n%s\nendobj\n" % (num, body)
    head, data = bytearray(), bytearray()
    for num, body in members:
        head += b"%d %d " % (num, len(data))
        data += body + b"\n"
    packed = zlib.compress(bytes(head + data), 6)
    stream = max(n for n, _ in direct + members) + 1
    for i, (num, _) in enumerate(members):
        rows[num] = (2, stream, i)
    rows[stream] = (1, len(out), 0)
    out += b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n" % (
        stream, len(members), len(head), len(packed))
    out += packed + b"\nendstream\nendobj\n"
    xref = stream + 1
    rows[xref] = (1, len(out), 0)
    table = b"".join(struct.pack(">BII", *rows.get(n, (0, 0, 0))) for n in range(xref + 1))
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 4] /Root 1 0 R /Length %d >>\nstream\n" % (xref, xref + 1, len(table))
    out += table + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % rows[xref][1]
    with open(path, "wb") as f:
        f.write(out)

work = sys.argv[1]
content = b"BT /F1 24 Tf 72 700 Td (Page one) Tj ET"
page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> %s>>"
stream = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content)

n = 32000
members = [(10 + i, b"<< /Index %d /Pad (%s) >>" % (i, b"0123456789 " * 89)) for i in range(n)]
objstm_file(f"{work}/members-32000.pdf",
            [(1, b"<< /Type /Catalog /Pages 2 0 R /Members 4 0 R >>"), (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
             (3, page % b""), (4, b"[" + b" ".join(b"%d 0 R" % (10 + i) for i in range(n)) + b"]"), (5, stream)],
            members)

n = 65542
members = [(10 + i, b"<< /Type /Annot /Subtype /Link /Rect [%d %d %d %d] /Border [0 0 0] /Dest [3 0 R /XYZ 0 %d 0] >>" % (
    i % 600, i % 780, i % 600 + 12, i % 780 + 12, i % 792)) for i in range(n)]
objstm_file(f"{work}/members-65542.pdf",
            [(1, b"<< /Type /Catalog /Pages 2 0 R >>"), (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
             (3, page % b"/Annots 4 0 R "), (4, b"[" + b" ".join(b"%d 0 R" % (10 + i) for i in range(n)) + b"]"), (5, stream)],
            members)

import random
rng = random.Random(200)
n = 200
members = [(10 + i, b"<< /Index %d /Pad (%s) >>" % (i, bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(100000))))
           for i in range(n)]
objstm_file(f"{work}/members-200.pdf",
            [(1, b"<< /Type /Catalog /Pages 2 0 R /Members 4 0 R >>"), (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
             (3, page % b""), (4, b"[" + b" ".join(b"%d 0 R" % (10 + i) for i in reversed(range(n))) + b"]"), (5, stream)],
            members)
PY

for n in 32000 65542 200; do
  file="$work/members-$n.pdf"
  echo "members-$n.pdf: $(stat -c %s "$file") bytes"
  "$build/bench_pages" "$work/first.pdf" "$file" 0 0 > /dev/null
  qpdf --check "$work/first.pdf" > /dev/null && echo "qpdf --check of our page 1: sound"
  peers=("qpdf=qpdf --empty --pages $file 1 -- $work/peer.pdf" "qpdf-all=qpdf $file $work/peer-all.pdf")
  [ -x "$before/bench_pages" ] && peers+=("before=$before/bench_pages $work/before.pdf $file 0 0")
  "$root/bench/interleave.py" --runs "$runs" --label "page 1 of $n members in one object stream" \
    --clean "$work/ours.pdf" --clean "$work/peer.pdf" --clean "$work/peer-all.pdf" --clean "$work/before.pdf" \
    "vellora=$build/bench_pages $work/ours.pdf $file 0 0" "${peers[@]}"
done
