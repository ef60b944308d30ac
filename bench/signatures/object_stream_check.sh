#!/usr/bin/env bash
# The signature check of a file whose one Flate object stream decodes to
# 100 MiB of arrays (148 KB on disk), side by side with `pdfsig` on the
# same file (bench/interleave.py: interleaved runs, medians of CPU, wall and
# peak memory, our ratios to each peer): unsigned, where the form lists no
# signature field (what is read to find that out); with VL_FIELD=1 also the
# same file with a signature field in its form; and a signed copy of it
# (signed with `openssl cms` by a key made here, its signature covering the
# whole file), which the window checks by itself when it opens it. The
# files are made here. BEFORE is a build directory of the code before (its
# bench_check_signatures is run too; left out when it has none).
#
#   bench/signatures/object_stream_check.sh [build-dir] [runs] [before-build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
before="${3:-}"
work="$(mktemp -d)"
trap '[ -n "${VL_KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME="$work"

/usr/bin/python3 - "$work" <<'PY'
import struct, sys, zlib

def objstm_file(path, direct, members):
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    rows = {}
    for num, body in direct:
        rows[num] = (1, len(out), 0)
        out += b"%d 0 obj\n%s\nendobj\n" % (num, body)
    head, data = bytearray(), bytearray()
    for num, body in members:
        head += b"%d %d " % (num, len(data))
        data += body + b"\n"
    packed = zlib.compress(bytes(head + data), 9)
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
n = 1600
members = [(10 + i, b"[" + b"0 " * 32767 + b"]") for i in range(n)]
listed = b"[" + b" ".join(b"%d 0 R" % (10 + i) for i in range(n)) + b"]"
pages = [(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
         (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"), (4, listed)]
objstm_file(f"{work}/unsigned.pdf", [(1, b"<< /Type /Catalog /Pages 2 0 R /Arrays 4 0 R >>")] + pages, members)
field = (b"<< /FT /Sig /T (Approval) /V << /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
         b"/ByteRange [0 10 20 30] /Contents <3000> >> >>")
objstm_file(f"{work}/field.pdf", [(1, b"<< /Type /Catalog /Pages 2 0 R /Arrays 4 0 R /AcroForm << /Fields [5 0 R] >> >>")]
            + pages + [(5, field)], members)
# The signed copy: a placeholder of fixed width for the range and the
# signature, filled once the file is written.
hex_digits = 16384
placeholder = b"[0 0000000000 0000000000 0000000000]"
signed_field = (b"<< /FT /Sig /T (Approval) /Rect [0 0 0 0] /Type /Annot /Subtype /Widget /P 3 0 R /V 6 0 R >>")
sig = (b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange " + placeholder +
       b" /Contents <" + b"0" * hex_digits + b"> >>")
objstm_file(f"{work}/signed.pdf", [(1, b"<< /Type /Catalog /Pages 2 0 R /Arrays 4 0 R /AcroForm << /Fields [5 0 R] /SigFlags 3 >> >>")]
            + pages + [(5, signed_field), (6, sig)], members)
PY
/usr/bin/python3 - "$work" <<'PY'
import subprocess, sys
work = sys.argv[1]
path = f"{work}/signed.pdf"
data = bytearray(open(path, "rb").read())
at = data.index(b"/Contents <") + len(b"/Contents ")
end = data.index(b">", at) + 1
rng = b"[0 %010d %010d %010d]" % (at, end, len(data) - end)
slot = data.index(b"[0 0000000000 0000000000 0000000000]")
data[slot:slot + len(rng)] = rng
open(f"{work}/to-sign", "wb").write(bytes(data[:at] + data[end:]))
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Bench signer", "-days", "30",
                "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"], check=True, capture_output=True)
der = subprocess.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", f"{work}/to-sign", "-signer",
                      f"{work}/cert.pem", "-inkey", f"{work}/key.pem", "-outform", "DER"], check=True,
                     capture_output=True).stdout
digits = der.hex().encode()
assert len(digits) <= end - at - 2
data[at + 1:at + 1 + len(digits)] = digits
open(path, "wb").write(bytes(data))
PY
ls -l "$work"/*.pdf | awk '{print $5, $9}'
for f in unsigned ${VL_FIELD:+field} signed; do
  commands=("vellora=$build/bench_check_signatures $work/$f.pdf" "pdfsig=pdfsig $work/$f.pdf")
  [ -z "$before" ] || [ ! -x "$before/bench_check_signatures" ] ||
    commands+=("before=$before/bench_check_signatures $work/$f.pdf")
  # pdfsig exits 2 on a file without signatures: judged through a shell.
  commands[1]="pdfsig=sh -c 'pdfsig \"\$0\" || true' $work/$f.pdf"
  [ -z "$before" ] || [ ! -x "$before/bench_check_signatures" ] ||
    commands[2]="before=sh -c '\"\$0\" \"\$1\" || true' $before/bench_check_signatures $work/$f.pdf"
  /usr/bin/python3 "$root/bench/interleave.py" --runs "$runs" --label "$f (100 MiB of arrays in one object stream)" "${commands[@]}"
done
