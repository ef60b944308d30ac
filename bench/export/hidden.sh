#!/usr/bin/env bash
# Counting the hidden content of a 200 MiB file as the clean tool's dialog
# asks for it, against the way it was counted before (the engine wrote a
# whole unprotected copy into memory, which was parsed and counted), in the
# same run (bench/interleave.py: medians of CPU, wall and peak memory; the
# second row is the old way, so the ratios are new over old). No other tool
# counts these, so there is no peer; the figures stand as they are. The file
# has 50 pages, each drawing its own 4 MiB image (random bytes), an
# information dictionary, an XMP stream, a script run at opening and an
# attachment. Growth is the peak of a run less the peak of the same command
# on a one-page file of 3 KB (the program, the library and the engine thread
# as they start).
#
#   bench/export/hidden.sh [build-dir] [runs]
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
def stream(entries, data):
    return add(b"<< " + entries + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
catalog = add(None)
tree = add(None)
info = add(b"<< /Title (Benchmark) /Author (Vellora bench) /Producer (hidden.sh) >>")
xmp = stream(b"/Type /Metadata /Subtype /XML", b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")
script = add(b"<< /S /JavaScript /JS (app.alert\\(1\\)) >>")
attached = stream(b"/Type /EmbeddedFile", b"attached")
spec = add(b"<< /Type /Filespec /F (a.txt) /EF << /F %d 0 R >> >>" % attached)
font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
kids = []
for k in range(pages):
    data = os.urandom(side * side * 3)
    img = stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /BitsPerComponent 8 /ColorSpace /DeviceRGB"
                 % (side, side), data)
    c = stream(b"", b"q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (Page %d) Tj ET" % (k + 1))
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F %d 0 R >> "
                    b"/XObject << /Im %d 0 R >> >> /Contents %d 0 R >>" % (tree, font, img, c)))
objects[catalog - 1] = (b"<< /Type /Catalog /Pages %d 0 R /Metadata %d 0 R /OpenAction %d 0 R "
                        b"/Names << /EmbeddedFiles << /Names [(a.txt) %d 0 R] >> >> >>" % (tree, xmp, script, spec))
objects[tree - 1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
write_objects(path, objects, b"/Root %d 0 R /Info %d 0 R" % (catalog, info))
PY
/usr/bin/python3 "$root/bench/text_pages.py" "$work/tiny.pdf" 1 "baseline"
echo "source: $(( $(stat -c %s "$work/big.pdf") / 1048576 )) MiB, $(qpdf --show-npages "$work/big.pdf") pages"
"$build/bench_hidden" "$work/big.pdf" 50 >/dev/null

base() {  # peak KiB of a command on the tiny file, median of three
  for _ in 1 2 3; do "$@" 2>/dev/null | cut -d' ' -f2; done | sort -n | sed -n 2p
}
count_base="$(base "$build/bench_hidden" "$work/tiny.pdf" 1)"
copy_base="$(base "$build/bench_hidden" --copy "$work/tiny.pdf" 1)"
echo "baseline peak: counted $((count_base / 1024)) MiB, through a copy $((copy_base / 1024)) MiB"

"$root/bench/interleave.py" --runs "$runs" --label "hidden content of 200 MiB" \
  "counted=$build/bench_hidden $work/big.pdf 50" \
  "copy=$build/bench_hidden --copy $work/big.pdf 50"
echo "growth is the peak above less the baseline peak"
