#!/usr/bin/env bash
# A link download of BENCH_BYTES (default 1 GiB) from a local HTTPS server,
# as the worker runs it (the attempt with the test download client: hash
# while receiving, flush, second hash from disk, publication), beside curl
# fetching the same file from the same server to disk in the same run, and
# beside an anchor of the attempt's own shape built from the same tools:
# curl through tee into the file and SHA-256 (OpenSSL's, as the attempt
# uses), then the file flushed, then read once more through SHA-256.
# Each is run BENCH_REPEAT times (default 3), in turn, and the best run of
# each is reported; the attempt also reports what its second hash costs
# on its own. Peak memory is shown for the full size and for BENCH_SMALL
# (default 64 MiB): the attempt's memory does not grow with the file.
# Everything stays on loopback and is stopped at the end.
#
#   bench/download.sh [BUILD_DIR]      (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
build=${1:-build}
server_bin=$(realpath "$build/bench/https_file_server")
bench_bin=$(realpath "$build/bench/download_bench")
bytes=${BENCH_BYTES:-1073741824}
small=${BENCH_SMALL:-67108864}
repeat=${BENCH_REPEAT:-3}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d /tmp/fenn-download-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- a test CA and the server's certificate for bench.test ----
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=fenn-bench-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:bench.test\n' > "$tmp/san.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/san.ext" -out "$tmp/server.pem" 2>/dev/null

# ---- data ----
mkdir -p "$tmp/www"
head -c "$bytes" /dev/urandom > "$tmp/www/big.bin"
head -c "$small" /dev/urandom > "$tmp/www/small.bin"
want=$(sha256sum "$tmp/www/big.bin" | cut -c1-64)

"$server_bin" "$tmp/server.pem" "$tmp/server.key" "$tmp/www/big.bin" > "$tmp/big.port" &
pids+=($!)
"$server_bin" "$tmp/server.pem" "$tmp/server.key" "$tmp/www/small.bin" > "$tmp/small.port" &
pids+=($!)
for f in big small; do
  for _ in $(seq 50); do [ -s "$tmp/$f.port" ] && break; sleep 0.1; done
done
big_port=$(cat "$tmp/big.port")
small_port=$(cat "$tmp/small.port")

fresh_home() {
  rm -rf "$tmp/home"
  mkdir -p "$tmp/home/.fenn-transfers/v1" "$tmp/home/Downloads"
}

# curl: to disk, the process's CPU and peak memory from GNU time.
# Page-cache writes on this kind of VM cost very different amounts from one
# run to the next; each run starts with nothing of its own left dirty.
settle() { sync; sleep 1; }

run_curl() {
  rm -f "$tmp/curl.out"
  settle
  /usr/bin/time -f '%e %U %S %M' -o "$tmp/curl.time" \
    curl -sS --fail --cacert "$tmp/ca.pem" --resolve "bench.test:$big_port:127.0.0.1" \
    -o "$tmp/curl.out" "https://bench.test:$big_port/big.bin"
  got=$(sha256sum "$tmp/curl.out" | cut -c1-64)
  [ "$got" = "$want" ] || { echo "curl fetched different bytes" >&2; exit 1; }
  rm -f "$tmp/curl.out"
  read -r secs user sys peak < "$tmp/curl.time"
  echo "$secs $(echo "$user + $sys" | bc) $peak"
}

# The anchor of the attempt's shape, timed as a whole with its children's CPU.
run_anchor() {
  rm -f "$tmp/anchor.out"
  settle
  /usr/bin/time -f '%e %U %S %M' -o "$tmp/anchor.time" bash -c '
    set -euo pipefail
    first=$(curl -sS --fail --cacert "$1" --resolve "bench.test:$2:127.0.0.1" "https://bench.test:$2/big.bin" |
            tee "$3" | openssl dgst -sha256 -r | cut -c1-64)
    sync "$3"
    second=$(openssl dgst -sha256 -r "$3" | cut -c1-64)
    [ "$first" = "$second" ] && [ "$first" = "$4" ]' _ "$tmp/ca.pem" "$big_port" "$tmp/anchor.out" "$want"
  rm -f "$tmp/anchor.out"
  read -r secs user sys peak < "$tmp/anchor.time"
  echo "$secs $(echo "$user + $sys" | bc) $peak"
}

# The attempt: its own figures, checked against the file's digest.
run_attempt() {
  fresh_home
  settle
  line=$(SSL_CERT_FILE="$tmp/ca.pem" "$bench_bin" --home "$tmp/home" --host bench.test --port "$1" --path /x --dest Downloads/file.bin)
  echo "$line"
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

best_curl="" best_anchor="" best_attempt=""
for i in $(seq "$repeat"); do
  c=$(run_curl)
  n=$(run_anchor)
  a=$(run_attempt "$big_port")
  [ "$(field sha256 "$a")" = "$want" ] || { echo "the attempt published different bytes" >&2; exit 1; }
  cmp -s "$tmp/home/Downloads/file.bin" "$tmp/www/big.bin" || { echo "published file differs" >&2; exit 1; }
  printf 'run %d: curl %6.2f s   anchor %6.2f s   attempt %6.2f s\n' "$i" "${c%% *}" "${n%% *}" \
    "$(field seconds "$a")"
  if [ -z "$best_curl" ] || (( $(echo "${c%% *} < ${best_curl%% *}" | bc) )); then best_curl=$c; fi
  if [ -z "$best_anchor" ] || (( $(echo "${n%% *} < ${best_anchor%% *}" | bc) )); then best_anchor=$n; fi
  if [ -z "$best_attempt" ] || (( $(echo "$(field seconds "$a") < $(field seconds "$best_attempt")" | bc) )); then
    best_attempt=$a
  fi
done
small_line=$(run_attempt "$small_port")

gib=$(echo "scale=6; $bytes / 1073741824" | bc)
read -r c_secs c_cpu c_peak <<<"$best_curl"
read -r n_secs n_cpu _ <<<"$best_anchor"
a_secs=$(field seconds "$best_attempt")
a_cpu=$(field cpu "$best_attempt")
a_peak=$(field peak_kib "$best_attempt")
r_secs=$(field rehash_seconds "$best_attempt")
r_cpu=$(field rehash_cpu "$best_attempt")
mbs() { echo "scale=1; $bytes / $1 / 1000000" | bc; }
echo
echo "download of $((bytes / 1048576)) MiB from a loopback HTTPS server (best of $repeat)"
printf '  %-34s %8s MB/s   %6s CPU s/GiB   peak %6s MiB\n' "curl to disk" "$(mbs "$c_secs")" \
  "$(echo "scale=2; $c_cpu / $gib" | bc)" "$((c_peak / 1024))"
printf '  %-34s %8s MB/s   %6s CPU s/GiB\n' "anchor: curl|tee+sha256, sync, sha256" "$(mbs "$n_secs")" \
  "$(echo "scale=2; $n_cpu / $gib" | bc)"
printf '  %-34s %8s MB/s   %6s CPU s/GiB   peak %6s MiB\n' "the attempt (both hashes)" "$(mbs "$a_secs")" \
  "$(echo "scale=2; $a_cpu / $gib" | bc)" "$((a_peak / 1024))"
printf '  %-34s %8s       %s of curl (target 0.8), %s of the anchor\n' "ratio" "" \
  "$(echo "scale=2; $c_secs / $a_secs" | bc)" "$(echo "scale=2; $n_secs / $a_secs" | bc)"
printf '  %-34s %8s MB/s   %6s CPU s/GiB\n' "the second hash alone" "$(mbs "$r_secs")" \
  "$(echo "scale=2; $r_cpu / $gib" | bc)"
# The second hash can only begin once the last byte is in: even a receive
# phase as fast as curl's leaves the attempt at curl's time plus that hash.
printf '  %-34s %8s       %s of curl: curl plus the second hash alone\n' "ceiling with a sequential 2nd hash" "" \
  "$(echo "scale=2; $c_secs / ($c_secs + $r_secs)" | bc)"
printf '  %-34s %8s MiB (for %d MiB) vs %s MiB (for %d MiB)\n' "attempt peak memory" \
  "$(( $(field peak_kib "$small_line") / 1024 ))" "$((small / 1048576))" "$((a_peak / 1024))" "$((bytes / 1048576))"
