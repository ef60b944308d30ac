#!/usr/bin/env bash
# Signing a 2,000-page file (no time stamp) side by side with
# `pdfsig -add-signature` in the same run (it writes adbe.pkcs7.detached;
# it has no -etsi for new signatures), both with the same key from
# the same NSS database. Whole processes run in turn; medians of CPU, wall
# and peak memory of RUNS runs each, and our ratios to pdfsig
# (bench/interleave.py). With a size in MiB, a one-page file of that size,
# nearly all of it one stream of page content, is signed as well (what
# signing holds of a big file). Each file is also signed by us with
# long-term validation data, by a certificate of a CA of the run's own whose
# OCSP service is `openssl ocsp` on 127.0.0.1; pdfsig adds no such data, so
# that line has our figures alone.
#
#   bench/sign/sign.sh [build-dir] [runs] [large-MiB]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
large="${3:-0}"
work="$(mktemp -d)"
responder=""
trap '[ -n "$responder" ] && kill "$responder" 2>/dev/null; rm -rf "$work"' EXIT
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

# For long-term validation: a CA whose database the OCSP responder answers
# from, and a signer it issued naming that responder.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p ca/newcerts && : > ca/index.txt && echo 1000 > ca/serial
printf '[ca]\ndefault_ca=own\n[own]\ndir=.\ndatabase=index.txt\nnew_certs_dir=newcerts\ncertificate=root.pem\nprivate_key=root.key\nserial=serial\ndefault_md=sha256\ndefault_days=30\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:%s/\n' "$port" > ca/ca.cnf
(
  cd ca
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Bench CA' -days 30 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout ltv.key -subj '/CN=Bench LTV Signer' -out ltv.csr 2>/dev/null
  openssl ca -batch -notext -config ca.cnf -extensions leaf -in ltv.csr -out ltv.pem 2>/dev/null
  openssl pkcs12 -export -inkey ltv.key -in ltv.pem -name ltv -passout pass:p12 -out ltv.p12
)
pk12util -i ca/ltv.p12 -d "$db" -W p12 >/dev/null
certutil -A -d "$db" -n 'Bench CA' -t C,C,C -i ca/root.pem
ltv_id=$(openssl x509 -in ca/ltv.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
(cd ca && exec openssl ocsp -index index.txt -port "$port" -rsigner root.pem -rkey root.key -CA root.pem \
  >ocsp.log 2>&1) &
responder=$!
for _ in $(seq 200); do grep -q ACCEPT ca/ocsp.log 2>/dev/null && break; sleep 0.05; done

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
  "$root/bench/interleave.py" --runs "$runs" \
    --label "sign $count pages with long-term validation data, $kind ($(( $(stat -c %s "$in") / 1048576 )) MiB)" \
    --clean "$work/ours-ltv.pdf" \
    "vellora=$build/bench_sign $in $work/ours-ltv.pdf $ltv_id $count ltv"
  pdfsig -nssdir "$db" "$work/ours-ltv.pdf" | grep -q "Signature is Valid." || { echo "our LTV output does not verify"; exit 1; }
  tail -c 262144 "$work/ours-ltv.pdf" | grep -aq "/OCSPs" || { echo "our LTV output has no OCSP answer"; exit 1; }
done
