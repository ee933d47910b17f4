#!/usr/bin/env bash
# sign.sh CERT KEY FILE...: signs each Windows program or installer in
# place with Authenticode (SHA-256), from a certificate chain and its key
# given as files. The key and certificate are the signer's settings, kept
# outside the repository. FENN_SIGN_TIMESTAMP_URL, when set, adds a
# timestamp from that server.
set -euo pipefail
cert=$1 key=$2
shift 2
timestamp=()
[ -n "${FENN_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$FENN_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Fenn Companion" "${timestamp[@]}" \
    -in "$file" -out "$file.signed" > /dev/null
  mv "$file.signed" "$file"
done
