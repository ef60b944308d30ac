#!/usr/bin/env bash
# One page out of a 200 MiB file, plain and cleaned, side by side with qpdf
# in the same run (qpdf cannot clean: its row is the same extraction both
# times) (bench/interleave.py: medians of CPU, wall and peak
# memory, and our ratios to qpdf). The file has 50 pages, each drawing its
# own 4 MiB image (random bytes, so nothing compresses), an information
# dictionary and an XMP stream for cleaning to remove. Growth is the peak of
# a run less the peak of the same command on a one-page file of 3 KB (the
# program, the library and the engine thread as they start).
#
#   bench/export/big_file.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$root/bench" /usr/bin/python3 - "$work/big.pdf" 50 4194304 <<'PY'
import os, sys
from pdf_file import write_objects
path, pages, image = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
side = int((image // 3) ** 0.5)
objects = []  # bodies; object n is objects[n - 1]
def add(body):
    objects.append(body)
    return len(objects)
catalog = add(None)
tree = add(None)
info = add(b"<< /Title (Benchmark) /Author (Vellora bench) /Producer (big_file.sh) >>")
xmp_data = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
xmp = add(b"<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n" % len(xmp_data) + xmp_data + b"\nendstream")
font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
kids = []
for k in range(pages):
    data = os.urandom(side * side * 3)
    img = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /BitsPerComponent 8 /ColorSpace /DeviceRGB /Length %d >>\nstream\n"
              % (side, side, len(data)) + data + b"\nendstream")
    content = b"q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (Page %d) Tj ET" % (k + 1)
    c = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F %d 0 R >> "
                    b"/XObject << /Im %d 0 R >> >> /Contents %d 0 R >>" % (tree, font, img, c)))
objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R /Metadata %d 0 R >>" % (tree, xmp)
objects[tree - 1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
write_objects(path, objects, b"/Root %d 0 R /Info %d 0 R" % (catalog, info))
PY
qpdf --empty --pages "$work/big.pdf" 1 -- "$work/small.pdf" 2>/dev/null || true
/usr/bin/python3 "$root/bench/text_pages.py" "$work/tiny.pdf" 1 "baseline"
echo "source: $(( $(stat -c %s "$work/big.pdf") / 1048576 )) MiB, $(qpdf --show-npages "$work/big.pdf") pages"

base() {  # peak KiB of a command on the tiny file, median of three
  for _ in 1 2 3; do "$@" | cut -d' ' -f2; done | sort -n | sed -n 2p
}
plain_base="$(base "$build/bench_pages" "$work/tiny-out.pdf" "$work/tiny.pdf" 0 0)"
clean_base="$(base "$build/bench_pages" --clean "$work/tiny-out.pdf" "$work/tiny.pdf" 0 0)"
echo "baseline peak: plain $((plain_base / 1024)) MiB, cleaned $((clean_base / 1024)) MiB"

"$root/bench/interleave.py" --runs "$runs" --label "page 1 of 200 MiB" --clean "$work/ours.pdf" --clean "$work/qpdf.pdf" \
  "vellora=$build/bench_pages $work/ours.pdf $work/big.pdf 0 0" \
  "qpdf=qpdf --empty --pages $work/big.pdf 1 -- $work/qpdf.pdf"
"$root/bench/interleave.py" --runs "$runs" --label "page 1 of 200 MiB, cleaned" --clean "$work/ours.pdf" --clean "$work/qpdf.pdf" \
  "vellora=$build/bench_pages --clean $work/ours.pdf $work/big.pdf 0 0" \
  "qpdf=qpdf --empty --pages $work/big.pdf 1 -- $work/qpdf.pdf"
echo "written: vellora $(stat -c %s "$work/ours.pdf") bytes, qpdf $(stat -c %s "$work/qpdf.pdf") bytes"
echo "growth is the peak above less the baseline peak"
