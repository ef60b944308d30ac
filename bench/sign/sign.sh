#!/usr/bin/env bash
# Signing a 2,000-page file (no time stamp) side by side with
# `pdfsig -add-signature` in the same run (it writes adbe.pkcs7.detached;
# it has no -etsi for new signatures), both with the same key from
# the same NSS database. Whole-process times (best of RUNS), peak memory, and
# our ratio to pdfsig.
#
#   bench/sign/sign.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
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

# 2,000 pages, each with a line of text and a drawing.
pages=2000
/usr/bin/python3 "$root/bench/text_pages.py" "$work/in.pdf" "$pages" "signing benchmark"

measure() {  # prints "ms kib" of one run of the command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{printf "%.1f %d\n", $1 * 1000, $2}' "$work/time"
}
ours=(); peer=()
for r in $(seq 1 "$runs"); do
  rm -f "$work/ours.pdf" "$work/pdfsig.pdf"
  ours+=("$(measure "$build/bench_sign" "$work/in.pdf" "$work/ours.pdf" "$id" "$pages")")
  peer+=("$(measure pdfsig -nssdir "$db" -add-signature -nick signer "$work/in.pdf" "$work/pdfsig.pdf")")
done
pdfsig -nssdir "$db" "$work/ours.pdf" | grep -q "Signature is Valid." || { echo "our output does not verify"; exit 1; }
pdfsig -nssdir "$db" "$work/pdfsig.pdf" | grep -q "Signature is Valid." || { echo "pdfsig output does not verify"; exit 1; }
o=$(printf '%s\n' "${ours[@]}" | sort -n | head -1)
p=$(printf '%s\n' "${peer[@]}" | sort -n | head -1)
echo "sign $pages pages   ours: ${o% *} ms ${o#* } KiB   pdfsig: ${p% *} ms ${p#* } KiB"
awk -v a="${o% *}" -v b="${p% *}" 'BEGIN { printf "ratio ours/pdfsig: %.2f\n", a / b }'
