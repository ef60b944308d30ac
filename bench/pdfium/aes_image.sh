#!/usr/bin/env bash
# The first page of a 100 MB one-image file protected with AES-256 (empty user
# password), drawn as the viewer draws it (bench_pdfium --first: open, every
# page size, page 1 at 150 dpi) side by side with `mutool draw` of the same
# page, both pinned to the same two cores (bench/interleave.py: interleaved
# runs, medians of CPU, wall and peak memory, and our ratios). The same file
# unprotected is timed the same way for reference. The image is 100 MB of
# random samples, so nothing compresses and every byte is decrypted.
#
# At load 10 on 8 cores, two cores pinned: the AES-256 file's first page took
# 0.43-0.54 x mutool's CPU at 1.00 x its peak (124 MiB), the plain file's
# 0.66 x at 0.99 x (5-7 runs). With the decrypted data held whole (by the
# model, and copied for MuPDF) the build before took 1.40 x mutool and
# 314 MiB in the same run.
#
#   bench/pdfium/aes_image.sh [build-dir] [runs] [cores]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-7}"
cores="${3:-2,3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$root/bench" /usr/bin/python3 - "$work/plain.pdf" <<'PY'
import os, sys
from pdf_file import PdfFile
side = 5773  # 5773 x 5773 RGB: 100.0 MB
with PdfFile(sys.argv[1]) as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
    pdf.obj(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im 5 0 R >> >> "
            b"/Contents 4 0 R >>")
    pdf.stream(b"", b"q 512 0 0 512 50 140 cm /Im Do Q")
    pdf.begin_stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                     b"/BitsPerComponent 8" % (side, side), side * side * 3)
    left = side * side * 3
    while left:
        n = min(left, 1 << 24)
        pdf.write(os.urandom(n))
        left -= n
    pdf.end_stream()
    pdf.trailer()
PY
qpdf --compress-streams=n --encrypt "" owner 256 -- "$work/plain.pdf" "$work/aes.pdf"
echo "AES-256 file: $(( $(stat -c %s "$work/aes.pdf") / 1000000 )) MB; pinned to cores $cores"

for file in aes plain; do
  taskset -c "$cores" "$root/bench/interleave.py" --runs "$runs" --label "first page, 100 MB image ($file)" \
    "vellora=$build/bench/pdfium/bench_pdfium --first $work/$file.pdf" \
    "mutool=mutool draw -q -r 150 -o /dev/null $work/$file.pdf 1"
done
