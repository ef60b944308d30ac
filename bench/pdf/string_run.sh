#!/usr/bin/env bash
# Page 1 of a file whose page holds a string that never closes, with a long
# run of white space inside it before the object ends, exported (which
# opens the file, reads page 1 through the viewer's store and writes it),
# side by side with mutool drawing that page, and with the build before
# (bench/interleave.py: medians of interleaved runs of CPU, wall and peak
# memory, and our ratios to each peer). The string keeps its first 64 KiB;
# the run is read from the file across, never held whole.
#
#   bench/pdf/string_run.sh [build-dir] [runs] [MiB] [before-build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-3}"
mib="${3:-512}"
before="${4:-/work/main/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/in.pdf" "$mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
content = b"BT /F1 12 Tf 20 185 Td (Alpha) Tj ET"
bodies = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    None,  # the page, written in pieces below
    b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
page_head = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
             b"/Resources << /Font << /F1 5 0 R >> >> /Note (a note ")
line = b" " * 63 + b"\n"
with open(path, "wb") as f:
    f.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(bodies):
        offsets.append(f.tell())
        f.write(b"%d 0 obj\n" % (i + 1))
        if body is None:
            f.write(page_head)
            block = line * (1 << 14)  # 1 MiB
            for _ in range(mib):
                f.write(block)
            f.write(b" >>")
        else:
            f.write(body)
        f.write(b"\nendobj\n")
    xref = f.tell()
    f.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1))
    for o in offsets:
        f.write(b"%010d 00000 n \n" % o)
    f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(bodies) + 1, xref))
PY

file="$work/in.pdf"
peers=("mutool=mutool draw -q -o $work/page.png $file 1")
[ -x "$before/bench_pages" ] && peers+=("before=$before/bench_pages $work/before.pdf $file 0 0")
"$root/bench/interleave.py" --runs "$runs" --label "page 1, a string never closed around $mib MiB of white space" \
  --clean "$work/page.png" --clean "$work/ours.pdf" --clean "$work/before.pdf" \
  "vellora=$build/bench_pages $work/ours.pdf $file 0 0" "${peers[@]}"
