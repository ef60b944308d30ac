#!/usr/bin/env bash
# Saves of a file whose objects sit in object streams (what qpdf
# --object-streams=generate and many writers produce), next to qpdf doing the
# same work: the whole file exported (the engine's page assembly of every
# page, as the organiser saves it) against qpdf's copy, and page 1 extracted
# against qpdf's extract of it. Prints each output's size and our ratio, then
# the times (bench/interleave.py: interleaved runs, medians of CPU, wall and
# peak memory, and our ratios to qpdf). The file (6,000 pages, about 2 MB) is
# made here.
#
# At load 7 on 8 cores: the whole export wrote 2,055,601 bytes against
# qpdf's 2,081,639 (0.987 x) in 0.48 x its CPU and 0.63 x its peak (5 runs);
# page 1 extracted 1,129 bytes against 1,003. With object and
# cross-reference streams written uncompressed and every string as hex, the
# build before wrote 11,015,887 bytes (5.29 x) and 2,226 for page 1.
#
#   bench/export/objstm_size.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Pages of text (deflated content), each with notes and an outline item
# whose texts are literal strings, as word processors write them; qpdf puts
# every object that is not a stream into object streams.
PYTHONPATH="$root/bench" /usr/bin/python3 - "$work/plain.pdf" 6000 <<'PY'
import sys, zlib
from pdf_file import PdfFile
path, pages = sys.argv[1], int(sys.argv[2])
notes = 4
page_num = lambda p: 4 + p * (notes + 3)  # page, content, outline item, notes
with PdfFile(path) as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /PageMode /UseOutlines >>")
    pdf.obj(b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, b" ".join(b"%d 0 R" % page_num(p) for p in range(pages))))
    pdf.obj(b"<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>" % (page_num(0) + 2, page_num(pages - 1) + 2, pages))
    for p in range(pages):
        n = page_num(p)
        annots = b" ".join(b"%d 0 R" % (n + 3 + k) for k in range(notes))
        pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Annots [%s] "
                b"/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>" % (n + 1, annots))
        text = b" ".join(b"(Line %d of page %d, with ordinary running text in it.) '" % (k, p) for k in range(30))
        data = zlib.compress(b"BT /F1 11 Tf 60 750 Td 16 TL " + text + b" ET")
        pdf.stream(b"/Filter /FlateDecode", data)
        links = (b"/Prev %d 0 R " % (n - notes - 1) if p else b"") + (b"/Next %d 0 R " % (page_num(p + 1) + 2) if p + 1 < pages else b"")
        pdf.obj(b"<< /Title (Chapter %d: notes \(draft\) on page %d) /Parent 3 0 R %s/Dest [%d 0 R /XYZ 0 792 0] >>" % (p + 1, p + 1, links, n))
        for k in range(notes):
            pdf.obj(b"<< /Type /Annot /Subtype /Text /Rect [%d 700 %d 720] /T (Reviewer %d) /M (D:20240101120000Z) "
                    b"/Contents (Note %d on page %d: see section \(%d\) and the path C:\\\\docs\\\\draft.txt) >>" % (100 + 30 * k, 120 + 30 * k, k, k, p, k))
    pdf.trailer(b"/Root 1 0 R")
PY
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
