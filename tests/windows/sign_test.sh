#!/usr/bin/env bash
# The signing step on the built programs and installer, with a throwaway
# CA and code-signing certificate made here: every file verifies against
# that CA, and a file changed after signing does not.
#
#   sign_test.sh SIGN_SCRIPT STAGE_DIR INSTALLER.msi
set -euo pipefail
sign=$1 stage=$2 msi=$3
tmp=$(mktemp -d /tmp/fenn-sign-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "sign_test: $*" >&2; exit 1; }

openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Fenn throwaway test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2> /dev/null
openssl req -newkey rsa:3072 -nodes -subj "/CN=Fenn test signer" -keyout "$tmp/signer.key" -out "$tmp/signer.csr" \
  2> /dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$tmp/ext"
openssl x509 -req -in "$tmp/signer.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext" -out "$tmp/signer.pem" 2> /dev/null
cat "$tmp/signer.pem" "$tmp/ca.pem" > "$tmp/chain.pem"

files=("$tmp/fenn-companion.exe" "$tmp/fenn-companion.com" "$tmp/fenn-companion.msi")
cp "$stage/fenn-companion.exe" "$stage/fenn-companion.com" "$tmp/"
cp "$msi" "$tmp/fenn-companion.msi"
for f in "${files[@]}"; do
  osslsigncode verify -CAfile "$tmp/ca.pem" -in "$f" > /dev/null 2>&1 && fail "$(basename "$f") verifies before signing"
done
"$sign" "$tmp/chain.pem" "$tmp/signer.key" "${files[@]}"
for f in "${files[@]}"; do
  osslsigncode verify -CAfile "$tmp/ca.pem" -in "$f" > "$tmp/verify.out" 2>&1 ||
    { cat "$tmp/verify.out" >&2; fail "$(basename "$f") does not verify"; }
done
# One byte changed inside the signed program.
python3 - "$tmp/fenn-companion.exe" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4096); b = f.read(1); f.seek(4096); f.write(bytes([b[0] ^ 1]))
PY
osslsigncode verify -CAfile "$tmp/ca.pem" -in "$tmp/fenn-companion.exe" > /dev/null 2>&1 &&
  fail "a changed program still verifies"
echo "sign_test: the programs and the installer are signed and verify; a changed program does not"
