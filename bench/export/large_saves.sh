#!/usr/bin/env bash
# Saves whose output or input is large, side by side with qpdf on the same
# files (bench/interleave.py: medians of CPU, wall and peak memory, and our
# ratios to qpdf):
#   - one page of a one-page file holding a 200 MiB image (zeros, a hole on
#     disk): the output is the whole file, written as it is made;
#   - a merge of ten files of one page and a ~117 MB image each (1.17 GB
#     written);
#   - compression of that file (qpdf's plain copy beside it), and of one
#     whose image compression keeps, so that it writes 200 MiB;
#   - signing a 900 MiB file whose bulk is one comment (pdfsig beside it);
#   - one page of a file of a million small objects (10,000 pages of 98
#     links each), and counting its hidden content (the dialog's count of
#     every page; qpdf --check, which reads every object, stands beside it).
# Growth is the peak of a run less the peak of the same command on a
# one-page file of 3 KB (the program, the library and the engine thread as
# they start: about 11 MiB for either), the first table.
#
# One run each, load 7-9 (the files' data are holes; reading a hole costs
# the kernel a page of zeros each time, so every extra read of a source
# shows in the merge):
#   200 MiB image, one page: peak 12.5 MiB (qpdf 12.0), 1.44 x qpdf's wall
#   merge, 1.17 GB written:  peak 16.8 MiB (qpdf 12.0), 3.64 x qpdf's wall;
#                            58 % of our CPU is the kernel zeroing hole
#                            pages for reads: each source is read three
#                            times (the scan for stream data, the changed-
#                            file check's digests, the copy), qpdf's once
#   compression, 200 MiB image: peak 12.6 MiB (qpdf copy 12.0), 1.24 x qpdf's
#                            wall (2 runs, load 5; 408 MiB when the raw
#                            image was read whole to be deflated)
#   compression writing 200 MiB: peak 55.9 MiB (qpdf's copy 608 MiB),
#                            0.10 x qpdf's wall (2 runs, load 7); 418 MiB
#                            before the new file went to a file
#   signing, 900 MiB comment: peak 14.5 MiB (pdfsig 17.1), 0.15 x pdfsig's
#                            wall (2 runs, load 6); 929 MB when the
#                            comment was read in
#   million objects, one page: 11.8 s, peak 1,042 MiB (qpdf 19.4 s, 425 MiB:
#                            2.45 x) while the library's model parsed every
#                            object of the file, about 800 bytes each; read
#                            lazily (what the kept page reaches, and the
#                            page tree), 3 runs interleaved at load 11:
#                            CPU 4.9 s, peak 362 MiB (qpdf 29.1 s, 424 MiB:
#                            0.85 x)
#   million objects, count:  19.9 s, peak 1,921 MiB (qpdf --check 118 s,
#                            3,894 MiB)
# Merge again, 3 interleaved runs, load 4-6: 2.75 s against qpdf's 3.63 s
# (0.76 x wall, 0.55 x CPU, peak 17.0 MiB); strace counts each source read
# twice (the scan for stream data, the copy), the digests being taken over
# the bytes as they are read. The three-fold figure above did not recur.
# Cancels (bench_cancel, load 6-9): export of one page slowest 0.54 s,
# count of every page 0.59 s (2.3-7.3 s before the assembly of the kept
# pages asked the stop), compression 0.93 s; at load 9-10 beside a test
# run, 1.3 s, 1.1 s and 2.1 s. The longest stretch left without a look at
# the stop is MuPDF reading the cross-reference table as it opens the file
# (0.2-0.5 s here, 1 s under load), which cannot be ended part way (a
# failed allocation or read there left MuPDF's table broken), and freeing
# the objects parsed so far.
#
#   bench/export/large_saves.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One page drawing an image of SIZE zero bytes, left as a hole.
image_page() {  # path size text
  PYTHONPATH="$root/bench" /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import sys
from pdf_file import PdfFile
path, size, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
side = 4096
rows = size // side
with PdfFile(path) as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
    pdf.obj(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F 6 0 R >> "
            b"/XObject << /Im 4 0 R >> >> /Contents 5 0 R >>")
    pdf.hole(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8"
             % (side, rows), side * rows)
    pdf.stream(b"", b"q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (" + text.encode() + b") Tj ET")
    pdf.obj(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    pdf.trailer()
PY
}

# The same page with an image of 3 KB: what every process holds as it starts.
image_page "$work/small.pdf" 3072 small
"$root/bench/interleave.py" --runs "$runs" --label "at start: one page of a 3 KB file (the peaks to subtract)" \
  --clean "$work/ours.pdf" --clean "$work/q.pdf" \
  "vellora=$build/bench_pages $work/ours.pdf $work/small.pdf 0 0" \
  "qpdf=qpdf --empty --pages $work/small.pdf 1 -- $work/q.pdf"

image_page "$work/image.pdf" $((200 << 20)) "large image"
"$root/bench/interleave.py" --runs "$runs" --label "one page of a one-page file holding a 200 MiB image" \
  --clean "$work/ours.pdf" --clean "$work/q.pdf" \
  "vellora=$build/bench_pages $work/ours.pdf $work/image.pdf 0 0" \
  "qpdf=qpdf --empty --pages $work/image.pdf 1 -- $work/q.pdf"
# Compression reads every stream and writes the whole file again; qpdf's
# plain copy does the same reading and writing, without the images' work.
"$root/bench/interleave.py" --runs "$runs" --label "compression of the one-page file holding a 200 MiB image" \
  --clean "$work/ours.pdf" --clean "$work/q.pdf" \
  "vellora=$build/bench/compress/bench_compress --run $work/image.pdf $work/ours.pdf small" \
  "qpdf=qpdf $work/image.pdf $work/q.pdf"
rm -f "$work/image.pdf" "$work/ours.pdf" "$work/q.pdf"
# The same page with an image compression leaves as it is (JPEG 2000) beside
# 24 MiB it deflates: a new file of 200 MiB is written.
PYTHONPATH="$root/bench" /usr/bin/python3 - "$work/jpx.pdf" <<'PY'
import sys
from pdf_file import PdfFile
with PdfFile(sys.argv[1]) as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
    pdf.obj(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im 4 0 R >> >> "
            b"/Contents 5 0 R >>")
    pdf.hole(b"/Type /XObject /Subtype /Image /Width 4096 /Height 51200 /ColorSpace /DeviceGray "
             b"/BitsPerComponent 8 /Filter /JPXDecode", 200 << 20)
    pdf.stream(b"", b"q 400 0 0 400 100 300 cm /Im Do Q")
    pdf.hole(b"", 24 << 20)
    pdf.trailer()
PY
"$root/bench/interleave.py" --runs "$runs" --label "compression writing a 200 MiB file (an image it keeps)" \
  --clean "$work/ours.pdf" --clean "$work/q.pdf" \
  "vellora=$build/bench/compress/bench_compress --run $work/jpx.pdf $work/ours.pdf small" \
  "qpdf=qpdf $work/jpx.pdf $work/q.pdf"
rm -f "$work/jpx.pdf" "$work/ours.pdf" "$work/q.pdf"

# Signing a 900 MiB file whose bulk is one comment (bytes on disk, not a
# hole), beside pdfsig signing the same file with the same key (it writes
# adbe.pkcs7.detached, we write CAdES; both read the file and write it
# whole with the signature).
export HOME="$work/home"
db="sql:$HOME/.pki/nssdb"
mkdir -p "$HOME/.pki/nssdb" && chmod 700 "$HOME/.pki" "$HOME/.pki/nssdb"
certutil -N -d "$db" --empty-password
printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n' > "$work/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/signer.key" -subj '/CN=Bench Signer' -config "$work/ext.cnf" \
  -extensions ext -days 30 -out "$work/signer.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -name signer -passout pass:p12 \
  -out "$work/signer.p12"
pk12util -i "$work/signer.p12" -d "$db" -W p12 >/dev/null
id=$(openssl x509 -in "$work/signer.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
PYTHONPATH="$root/bench" /usr/bin/python3 - "$work/comment.pdf" <<'PY'
import sys
from pdf_file import PdfFile
with PdfFile(sys.argv[1]) as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
    pdf.obj(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>")
    pdf.write(b"%")
    block = b"c" * (1 << 20)
    for _ in range(900):
        pdf.write(block)
    pdf.write(b"\n")
    pdf.stream(b"", b"0 0 m 100 100 l S")
    pdf.trailer()
PY
"$root/bench/interleave.py" --runs "$runs" --label "signing a 900 MiB file whose bulk is a comment" \
  --clean "$work/ours.pdf" --clean "$work/pdfsig.pdf" \
  "vellora=$build/bench_sign $work/comment.pdf $work/ours.pdf $id 1" \
  "pdfsig=pdfsig -nssdir $db -add-signature -nick signer $work/comment.pdf $work/pdfsig.pdf"
pdfsig -nssdir "$db" "$work/ours.pdf" | grep -q "Signature is Valid." || { echo "our output does not verify"; exit 1; }
rm -f "$work/comment.pdf" "$work/ours.pdf" "$work/pdfsig.pdf"

parts=()
for i in $(seq 1 10); do
  image_page "$work/part$i.pdf" 117000000 "part $i"
  parts+=("$work/part$i.pdf")
done
qpdf_pages=()
for f in "${parts[@]}"; do qpdf_pages+=("$f" "1"); done
"$root/bench/interleave.py" --runs "$runs" --label "merge of ten ~117 MB files" \
  --clean "$work/ours.pdf" --clean "$work/q.pdf" \
  "vellora=$build/bench_merge --no-turn $work/ours.pdf 1 ${parts[*]}" \
  "qpdf=qpdf --empty --pages ${qpdf_pages[*]} -- $work/q.pdf"
rm -f "${parts[@]}" "$work/ours.pdf" "$work/q.pdf"

PYTHONPATH="$root/bench" /usr/bin/python3 - "$work/million.pdf" <<'PY'
import sys
from pdf_file import PdfFile
pages, links = 10000, 98
stride, first = 2 + links, 3
with PdfFile(sys.argv[1]) as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
    pdf.obj(b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (first + i * stride) for i in range(pages)) +
            b"] /Count %d >>" % pages)
    for i in range(pages):
        n = first + i * stride
        pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Annots [" % (n + 1) +
                b" ".join(b"%d 0 R" % (n + 2 + k) for k in range(links)) + b"] >>")
        pdf.stream(b"", b"BT /F1 12 Tf 72 720 Td (Page %d) Tj ET" % (i + 1))
        for k in range(links):
            pdf.obj(b"<< /Type /Annot /Subtype /Link /Rect [%d 0 %d 10] /Border [0 0 0] >>" % (k, k + 5))
    pdf.trailer()
PY
"$root/bench/interleave.py" --runs "$runs" --label "one page of a file of a million objects" \
  --clean "$work/ours.pdf" --clean "$work/q.pdf" \
  "vellora=$build/bench_pages $work/ours.pdf $work/million.pdf 0 0" \
  "qpdf=qpdf --empty --pages $work/million.pdf 1 -- $work/q.pdf"
"$root/bench/interleave.py" --runs "$runs" --label "hidden content of a file of a million objects (qpdf: --check)" \
  "vellora=$build/bench_hidden $work/million.pdf 10000" \
  "qpdf=qpdf --check $work/million.pdf"

# How soon each long job on the same file answers a cancel, cancelled at
# points through its work (opening, scanning, parsing, assembling, writing):
# every answer in milliseconds and the slowest.
for op in "export" "--pages 10000 count" "compress"; do
  # shellcheck disable=SC2086 # the words of $op are arguments
  "$build/bench_cancel" $op "$work/million.pdf" 0 250 500 1000 1500 2000 3000 5000 8000 |
    awk -v op="$op" '{ all = all " " $2; if ($3 == "cancelled" && $2 > most) most = $2 }
      END { printf "cancel answered (%s): slowest %d ms of%s\n", op, most, all }'
done

