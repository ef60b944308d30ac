#!/usr/bin/env bash
# Checking signatures side by side with `pdfsig` on the same files, both
# reading one NSS database in a private HOME in which the signers' CA is
# trusted (or, with "untrusted", unknown, so every signature asks the anchor
# lookup): one file that carries COUNT signatures (each added by
# `pdfsig -add-signature` as its own incremental update; mode "one"), or
# COUNT files signed once each (mode "files"), or one file of COUNT MiB,
# nearly all of it one stream of page content, signed once over the whole
# (mode "large": what a check holds of a big file). CPU time (user + system, the
# median of RUNS, both tools measured in turn in the same run), peak memory
# and the ratio ours/pdfsig.
#
#   bench/signatures/check.sh [build-dir] [runs] [count] [one|files|large] [trusted|untrusted]
#
# With VL_BEFORE=<another build dir>, that build's check is measured in the
# same runs too (a change's before and after on the same files).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
count="${3:-20}"
mode="${4:-one}"
trust="${5:-trusted}"
build="$(cd "$build" && pwd)"
work="$(mktemp -d)"
trap '[ -n "${VL_KEEP:-}" ] || rm -rf "$work"' EXIT
[ -n "${VL_KEEP:-}" ] && echo "work: $work"
export HOME="$work"
db="sql:$work/.pki/nssdb"
cd "$work"

mkdir -p .pki/nssdb && chmod 700 .pki .pki/nssdb
certutil -N -d "$db" --empty-password
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Bench CA' -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=emailProtection\n' > leaf.ext
openssl req -new -newkey rsa:2048 -nodes -keyout signer.key -subj '/CN=Bench Signer' -out signer.csr >/dev/null 2>&1
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 9 -days 10 -extfile leaf.ext \
  -out signer.pem >/dev/null 2>&1
openssl pkcs12 -export -inkey signer.key -in signer.pem -name signer -passout pass:p -out signer.p12
pk12util -i signer.p12 -d "$db" -W p >/dev/null
[ "$trust" = untrusted ] || certutil -A -d "$db" -n bench-ca -t C,C,C -i ca.pem

PYTHONPATH="$root/bench" /usr/bin/python3 - base.pdf "$([ "$mode" = large ] && echo "$count" || echo 0)" <<'PY'
import sys
from pdf_file import PdfFile
mib = int(sys.argv[2])
with PdfFile(sys.argv[1], header=b"%PDF-1.7\n") as pdf:
    pdf.obj(b"<< /Type /Catalog /Pages 2 0 R >>")
    pdf.obj(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    pdf.obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]%s >>" % (b" /Contents 4 0 R" if mib else b""))
    if mib:
        # Spaces: content that draws nothing, and a file that is no hole on disk.
        pdf.begin_stream(b"", mib << 20)
        block = b" " * (1 << 20)
        for _ in range(mib):
            pdf.write(block)
        pdf.end_stream()
    pdf.trailer()
PY
files=()
if [ "$mode" = files ]; then
  for i in $(seq 1 "$count"); do
    pdfsig -nssdir "$db" -add-signature -nick signer -new-signature-field-name Sig1 base.pdf "signed$i.pdf" >/dev/null
    files+=("signed$i.pdf")
  done
elif [ "$mode" = large ]; then
  pdfsig -nssdir "$db" -add-signature -nick signer -new-signature-field-name Sig1 base.pdf signed.pdf >/dev/null
  rm base.pdf
  files=(signed.pdf)
  count=1
else
  cp base.pdf signed.pdf
  for i in $(seq 1 "$count"); do
    pdfsig -nssdir "$db" -add-signature -nick signer -new-signature-field-name "Sig$i" signed.pdf next.pdf >/dev/null
    mv next.pdf signed.pdf
  done
  files=(signed.pdf)
fi

# Both must see every signature, intact and trusted (or intact from an
# unknown issuer), before timing. (pdfsig asks OCSP only for certificates that
# name a responder; these name none.)
if [ "$trust" = untrusted ]; then
  ours_pattern=$'\tunknown_signer\tuntrusted$'
  theirs_pattern='Certificate issuer is unknown'
else
  ours_pattern=$'\tvalid\ttrusted$'
  theirs_pattern='Certificate is Trusted'
fi
ours_valid=$("$build/bench_check_signatures" "${files[@]}" | grep -c "$ours_pattern" || true)
theirs_valid=0
for f in "${files[@]}"; do
  n=$(pdfsig -nssdir "$db" "$f" 2>/dev/null | grep -c "$theirs_pattern" || true)
  theirs_valid=$((theirs_valid + n))
done
echo "$mode, $trust: $count signatures in ${#files[@]} file(s), $(du -cb "${files[@]}" | tail -1 | cut -f1) bytes; intact ($trust): ours $ours_valid, pdfsig $theirs_valid"

measure() {  # prints "cpu-ms kib" of one run of the command
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk '{printf "%.1f %d\n", ($1 + $2) * 1000, $3}' "$work/time"
}
median() { sort -n | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
ours=(); theirs=(); before=()
for r in $(seq 1 "$runs"); do
  # One process per file for both, as a user checking files one by one.
  ours+=("$(measure sh -c 'for f; do "$0" "$f"; done' "$build/bench_check_signatures" "${files[@]}")")
  theirs+=("$(measure sh -c 'for f; do pdfsig -nssdir "$0" "$f"; done' "$db" "${files[@]}")")
  [ -z "${VL_BEFORE:-}" ] ||
    before+=("$(measure sh -c 'for f; do "$0" "$f"; done' "$VL_BEFORE/bench_check_signatures" "${files[@]}")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
echo "vellora: ${o% *} ms CPU, peak ${o#* } KiB"
if [ -n "${VL_BEFORE:-}" ]; then
  b=$(printf '%s\n' "${before[@]}" | median)
  echo "before:  ${b% *} ms CPU, peak ${b#* } KiB ($VL_BEFORE)"
fi
echo "pdfsig:  ${t% *} ms CPU, peak ${t#* } KiB"
awk -v a="${o% *}" -v b="${t% *}" 'BEGIN { if (b > 0) printf "ratio ours/pdfsig: %.2f\n", a / b }'
