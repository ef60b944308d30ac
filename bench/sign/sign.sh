#!/usr/bin/env bash
# Signing a 2,000-page file (no time stamp) side by side with
# `pdfsig -add-signature` in the same run (it writes adbe.pkcs7.detached;
# it has no -etsi for new signatures), both with the same key from
# the same NSS database. Whole processes run in turn; medians of CPU, wall
# and peak memory of RUNS runs each, and our ratios to pdfsig
# (bench/interleave.py). With a size in MiB, a one-page file of that size,
# nearly all of it one stream of page content, is signed as well (what
# signing holds of a big file).
#
#   bench/sign/sign.sh [build-dir] [runs] [large-MiB]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
large="${3:-0}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
db="sql:$HOME/.pki/nssdb"
mkdir -p "$HOME/.pki/nssdb" && chmod 700 "$HOME/.pki" "$HOME/.pki/nssdb"
certutil -N -d "$db" --empty-password

# An RSA 2048 signing certificate with its key in the database.
cd "$work"
printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n' > ext.cnf
openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -subj '/CN=Bench Signer' -config ext.cnf \
  -extensions ext -days 30 -out signer.pem 2>/dev/null
openssl pkcs12 -export -inkey signer.key -in signer.pem -name signer -passout pass:p12 -out signer.p12
pk12util -i signer.p12 -d "$db" -W p12 >/dev/null
id=$(openssl x509 -in signer.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

# 2,000 pages, each with 140 lines of text and a drawing (about 16 MiB), as
# written plainly and as qpdf rewrites it (compressed streams in object
# streams, a cross-reference stream).
pages=2000
/usr/bin/python3 "$root/bench/text_pages.py" "$work/plain.pdf" "$pages" "signing benchmark" 140
qpdf --object-streams=generate --compress-streams=y "$work/plain.pdf" "$work/packed.pdf"
kinds="plain packed"
if [ "$large" -gt 0 ]; then
  /usr/bin/python3 - "$work/large.pdf" "$large" <<'PY'
import sys
mib = int(sys.argv[2])
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"]
out = open(sys.argv[1], "wb"); offs = []
out.write(b"%PDF-1.7\n")
for i, o in enumerate(objs):
    offs.append(out.tell()); out.write(b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n")
# Spaces: content that draws nothing, and a file that is no hole on disk.
offs.append(out.tell()); out.write(b"4 0 obj\n<< /Length %d >>\nstream\n" % (mib << 20))
block = b" " * (1 << 20)
for _ in range(mib): out.write(block)
out.write(b"\nendstream\nendobj\n")
x = out.tell(); n = len(offs) + 1
out.write(b"xref\n0 %d\n0000000000 65535 f \n" % n + b"".join(b"%010d 00000 n \n" % o for o in offs))
out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, x))
PY
  kinds="$kinds large"
fi

for kind in $kinds; do
  in="$work/$kind.pdf"
  count=$pages
  [ "$kind" = large ] && count=1
  "$root/bench/interleave.py" --runs "$runs" \
    --label "sign $count pages, $kind ($(( $(stat -c %s "$in") / 1048576 )) MiB)" \
    --clean "$work/ours.pdf" --clean "$work/pdfsig.pdf" \
    "vellora=$build/bench_sign $in $work/ours.pdf $id $count" \
    "pdfsig=pdfsig -nssdir $db -add-signature -nick signer $in $work/pdfsig.pdf"
  pdfsig -nssdir "$db" "$work/ours.pdf" | grep -q "Signature is Valid." || { echo "our output does not verify"; exit 1; }
  pdfsig -nssdir "$db" "$work/pdfsig.pdf" | grep -q "Signature is Valid." || { echo "pdfsig output does not verify"; exit 1; }
done
