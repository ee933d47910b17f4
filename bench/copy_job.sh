#!/usr/bin/env bash
# Copy jobs between two workers on loopback through fenn-service, beside the
# anchors of the same data in the same run: scp to a private sshd (also
# followed by what a copy job adds by design: flushing the file to disk and
# reading it back through SHA-256), and a TLS 1.3 pipe through OpenSSL.
# Three workloads:
#   - one file of BENCH_BIG_BYTES (default 1 GiB): throughput, and each
#     process's CPU seconds per GiB (user + system, from /proc/PID/stat);
#   - BENCH_SMALL_ITEMS items (default 10,000, the most one job may hold:
#     100 folders of 99 files of 4 KiB, and the folder above them): items per
#     second, and how much of the destination's time went into its durable
#     whole-file writes (counted with strace's -c when BENCH_STRACE=1);
#   - planned copies by fenn-phone of BENCH_PLANNED files of 4 KiB (default
#     "10000 50000", in folders of 100) between two computers kept online by
#     `fenn-companion run`, in jobs of BENCH_JOB_ITEMS items (default 100),
#     beside scp -r, rsync -a and rsync -a --fsync over ssh, and the same
#     durable steps done alone (bench/durable_steps);
#   - the worker loop idling over BENCH_FINISHED_JOBS finished jobs of
#     BENCH_FINISHED_ITEMS items each (default 200 of 10,000): CPU per pass.
# Everything stays on loopback and is stopped at the end.
#
#   bench/copy_job.sh [BUILD_DIR]      (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
build=${1:-build}
service_bin=$(realpath "$build/apps/fenn-service/fenn-service")
companion_bin=$(realpath "$build/apps/fenn-companion/fenn-companion")
forwarder_bin=$(realpath "$build/bench/hop_forwarder")
big=${BENCH_BIG_BYTES:-1073741824}
small=${BENCH_SMALL_ITEMS:-10000}
parts=${BENCH_PARTS:-big small planned idle}
finished_jobs=${BENCH_FINISHED_JOBS:-200}
finished_items=${BENCH_FINISHED_ITEMS:-10000}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d /tmp/fenn-copy-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. bench/loopback.sh
now() { date +%s.%N; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, clock ticks
# The same of the children a process has waited for (and theirs): what an
# sshd spent on the sessions that have ended.
child_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# ---- data ----
mkdir -p "$tmp/src/big" "$tmp/src/small" "$tmp/dst/in" "$tmp/anchor"
head -c "$big" /dev/urandom > "$tmp/src/big/data.bin"
python3 - "$tmp/src/small" "$small" <<'EOF'
import os, sys
root, items = sys.argv[1], int(sys.argv[2])
# Folders of 99 files each: with the folders and the one above them the job
# holds `items` items.
folders = max(1, (items - 1) // 100)
files = items - 1 - folders
for i in range(files):
    d = os.path.join(root, "d%03d" % (i % folders))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(os.urandom(4096))
EOF
sync

# ---- fenn-service and two registered computers ----
"$service_bin" --data "$tmp/service" --listen 127.0.0.1:0 > "$tmp/service.log" 2>&1 &
service_pid=$!
pids+=($service_pid)
for _ in $(seq 1 100); do grep -q 'listening on' "$tmp/service.log" && break; sleep 0.1; done
service_url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$tmp/service.log" | head -1)
"$service_bin" setup-key --data "$tmp/service" > "$tmp/setup-key"

# Registers the two computers, pairs one phone with both, and writes a job
# for a source folder into both worker directories (a fresh ticket each).
cat > "$tmp/api.py" <<'EOF'
import base64, json, os, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
url, state = sys.argv[1], sys.argv[2]
def call(method, path, token, body=None):
    req = urllib.request.Request(url + path, method=method, data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with opener.open(req) as r:
        return json.loads(r.read())
def register(setup_key):
    s = {}
    for side in ("src", "dst"):
        s[side] = call("POST", "/v1/devices", setup_key, {"name": side})
    phone = None
    for side in ("src", "dst"):
        inv = call("POST", "/v1/devices/%s/invitations" % s[side]["deviceID"], s[side]["hostToken"])
        body = {"deviceID": s[side]["deviceID"], "name": "bench", "platform": "cli", "appVersion": "1"}
        if phone: body["phoneToken"] = phone
        paired = call("POST", "/v1/pairings", inv["invitation"], body)
        phone = phone or paired["phoneToken"]
    s["phone"] = phone
    json.dump(s, open(state, "w"))
def plan(home, name, into):
    items = []
    def add(rel):
        p = os.path.join(home, rel)
        st = os.lstat(p)
        if os.path.isdir(p):
            items.append({"type": "directory", "source": rel, "destination": into + "/" + rel, "size": 0, "modified": int(st.st_mtime)})
            for c in sorted(os.listdir(p)): add(rel + "/" + c)
        else:
            items.append({"type": "file", "source": rel, "destination": into + "/" + rel, "size": st.st_size, "modified": int(st.st_mtime)})
    add(name)
    for i, it in enumerate(items):
        it["id"] = "00000000-0000-4000-8000-%012d" % (i + 1)
    return [{k: it[k] for k in ("id", "source", "destination", "type", "size", "modified")} for it in items]
def job(src_home, dst_home, name, into):
    s = json.load(open(state))
    answer = call("POST", "/v1/phone/jobs", s["phone"], {"source": s["src"]["deviceID"], "destination": s["dst"]["deviceID"]})
    key = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
    items = plan(src_home, name, into)
    for side, home, role, other in (("src", src_home, "source", "dst"), ("dst", dst_home, "destination", "src")):
        me = answer["source" if role == "source" else "destination"]
        j = {"version": 1, "id": answer["jobID"], "deviceID": me["deviceID"], "peerID": me["peerID"],
             "otherDeviceID": s[other]["deviceID"], "role": role, "ticket": answer["ticket"], "key": key, "items": items}
        d = os.path.join(home, ".fenn-transfers", "v1")
        os.makedirs(d, mode=0o700, exist_ok=True)
        os.chmod(os.path.join(home, ".fenn-transfers"), 0o700)
        tmp = os.path.join(d, answer["jobID"] + ".job.json.tmp")
        with open(tmp, "w") as f: json.dump(j, f)
        os.rename(tmp, os.path.join(d, answer["jobID"] + ".job.json"))
    print(answer["jobID"])
if sys.argv[3] == "register": register(open(sys.argv[4]).read().strip())
elif sys.argv[3] == "token": print(json.load(open(state))[sys.argv[4]][sys.argv[5]])
else: job(sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
EOF
api() { python3 "$tmp/api.py" "$service_url" "$tmp/computers.json" "$@"; }
api register "$tmp/setup-key"
for side in src dst; do
  api token "$side" hostToken > "$tmp/$side.token"
  chmod 600 "$tmp/$side.token"
done

start_worker() {  # side
  "$companion_bin" worker --home "$tmp/$1" --service "$service_url" --device "$(api token "$1" deviceID)" \
    --token-file "$tmp/$1.token" > "$tmp/$1.log" 2>&1 &
  echo $!
}
src_pid=$(start_worker src)
dst_pid=$(start_worker dst)
pids+=("$src_pid" "$dst_pid")

receipt_status() { sed -n 's/.*"status":"\([a-z]*\)".*/\1/p' "$tmp/$1/.fenn-transfers/v1/$2.receipt.json" 2>/dev/null || true; }

# Runs one job to its end; prints seconds and the CPU ticks of each process.
run_job() {  # name into
  local t0 c0s c0d c0v id s d
  c0s=$(ticks "$src_pid"); c0d=$(ticks "$dst_pid"); c0v=$(ticks "$service_pid")
  # BENCH_PERF=PREFIX profiles the destination worker through the job
  # into PREFIX-job-NAME.data.
  local perf_pid=
  if [ -n "${BENCH_PERF:-}" ]; then
    perf record -q -F 999 -g -p "$dst_pid" -o "$BENCH_PERF-job-$(basename "$1").data" > /dev/null 2>&1 &
    perf_pid=$!
  fi
  t0=$(now)
  id=$(api job "$tmp/src" "$tmp/dst" "$1" "$2")
  [ -n "$id" ] || { echo "could not write the job for $1" >&2; exit 1; }
  local waited=0
  while :; do
    s=$(receipt_status src "$id"); d=$(receipt_status dst "$id")
    if [ "$s" = completed ] && [ "$d" = completed ]; then break; fi
    case "$s$d" in *attention*|*cancelled*) echo "job $1 ended: $s / $d" >&2; cat "$tmp"/*.log >&2; exit 1 ;; esac
    if [ -z "$s$d" ]; then
      waited=$((waited + 1))
      [ "$waited" -lt 1500 ] || { echo "job $1 never started (is it valid?)" >&2; exit 1; }
    fi
    sleep 0.02
  done
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  echo "$(echo "$(now) - $t0" | bc -l) $(( $(ticks "$src_pid") - c0s )) $(( $(ticks "$dst_pid") - c0d )) $(( $(ticks "$service_pid") - c0v ))"
}

# ---- anchors: scp to a private sshd, and an OpenSSL TLS 1.3 pipe ----
start_sshd "$tmp/known"
scp_() { scp -q -F /dev/null -i "$tmp/client_key" -o BatchMode=yes -o UserKnownHostsFile="$tmp/known" \
  -o StrictHostKeyChecking=yes -P "$port" "$@"; }
timed() { local t0; t0=$(now); "$@"; echo "$(now) - $t0" | bc -l; }
# The copy job's shape has three busy processes (two workers and the
# service) where scp has two: the same scp through a bare forwarder (splice,
# no framing) in the middle is the anchor of that shape.
scp_hop() { scp_ -o ProxyCommand="$forwarder_bin - $port" "$@"; }
# What a copy job adds by design once the bytes are there: the file flushed
# to disk and read back through SHA-256.
# Leaves its CPU seconds (user + system) in $tmp/durable.cpu.
durable() {
  python3 -c '
import hashlib, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd); os.close(fd)
h = hashlib.sha256()
with open(sys.argv[1], "rb") as f:
    for b in iter(lambda: f.read(1 << 20), b""): h.update(b)
t = os.times()
open(sys.argv[2], "w").write("%.3f" % (t.user + t.system))
' "$1" "$tmp/durable.cpu"
}

openssl req -x509 -newkey ed25519 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/tls.key" -out "$tmp/tls.pem" 2>/dev/null
# A TLS 1.3 pipe of the same bytes through OpenSSL (Python's ssl module on
# both ends, 1 MiB per call): the cost of the encryption and the socket
# alone. Prints the seconds from the first byte sent to the last received.
cat > "$tmp/tls_pipe.py" <<'EOF2'
import socket, ssl, sys, threading, time
cert, key, path = sys.argv[1:4]
server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); server.minimum_version = ssl.TLSVersion.TLSv1_3
server.load_cert_chain(cert, key)
client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); client.minimum_version = ssl.TLSVersion.TLSv1_3
client.load_verify_locations(cert)
listener = socket.create_server(("127.0.0.1", 0)); port = listener.getsockname()[1]
got = [0]
def serve():
    conn, _ = listener.accept()
    with server.wrap_socket(conn, server_side=True) as s:
        while True:
            b = s.recv(1 << 20)
            if not b: break
            got[0] += len(b)
t = threading.Thread(target=serve); t.start()
with client.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="127.0.0.1") as s, open(path, "rb") as f:
    t0 = time.monotonic()
    while True:
        b = f.read(1 << 20)
        if not b: break
        s.sendall(b)
    s.shutdown(socket.SHUT_WR)
t.join()
print("%.3f" % (time.monotonic() - t0))
EOF2
tls_pipe() { python3 "$tmp/tls_pipe.py" "$tmp/tls.pem" "$tmp/tls.key" "$tmp/src/big/data.bin"; }

gib=$(echo "$big / 1073741824" | bc -l)
mbs() { echo "$big / $1 / 1000000" | bc -l; }
per_gib() { echo "$1 / $hz / $gib" | bc -l; }

if [[ " $parts " == *" big "* ]]; then
echo "one file of $big bytes:"
result=$(run_job big in)
read -r t cs cd cv <<< "$result"
rm -rf "$tmp/dst/in/big"
t_scp=$(timed scp_ "$tmp/src/big/data.bin" "127.0.0.1:$tmp/anchor/data.bin")
t_durable=$(timed durable "$tmp/anchor/data.bin")
t_scp_durable=$(echo "$t_scp + $t_durable" | bc -l)
rm -f "$tmp/anchor/data.bin"
c_sshd=$(child_ticks "$sshd_pid")
t_hop=$(timed scp_hop "$tmp/src/big/data.bin" "127.0.0.1:$tmp/anchor/data.bin")
sleep 0.5  # until the session's processes have been reaped
c_sshd=$(( $(child_ticks "$sshd_pid") - c_sshd ))
t_hop_durable=$(echo "$t_hop + $(timed durable "$tmp/anchor/data.bin")" | bc -l)
# The anchor's receiving side: sshd's session with its scp, then the flush
# and the read back through SHA-256.
anchor_dst=$(echo "($c_sshd / $hz + $(cat "$tmp/durable.cpu")) / $gib" | bc -l)
rm -f "$tmp/anchor/data.bin"
t_tls=$(tls_pipe)
printf '  copy job                    %6.0f MB/s   %.2f of scp\n' "$(mbs "$t")" "$(echo "$t_scp / $t" | bc -l)"
printf '  scp to a local sshd         %6.0f MB/s\n' "$(mbs "$t_scp")"
printf '  scp, then fsync and SHA-256 %6.0f MB/s   (the copy job is %.2f of this)\n' "$(mbs "$t_scp_durable")" \
  "$(echo "$t_scp_durable / $t" | bc -l)"
printf '  the same through a bare forwarder (three processes, as the copy job)\n'
printf '                              %6.0f MB/s   (the copy job is %.2f of this)\n' "$(mbs "$t_hop_durable")" \
  "$(echo "$t_hop_durable / $t" | bc -l)"
printf '  TLS 1.3 pipe (OpenSSL)      %6.0f MB/s\n' "$(mbs "$t_tls")"
printf '  CPU seconds per GiB: source worker %.2f, destination worker %.2f, fenn-service %.2f\n' \
  "$(per_gib "$cs")" "$(per_gib "$cd")" "$(per_gib "$cv")"
# What no receiver of a durable, verified copy avoids on this machine: the
# bytes written into the page cache and flushed (dd from /dev/zero, so that
# nothing is read), then read back through SHA-256 (OpenSSL, as the worker).
floor_cpu() {
  /usr/bin/time -f '%U %S' -o "$tmp/floor.time" dd if=/dev/zero of="$tmp/anchor/floor.bin" bs=1M \
    count=$(( big / 1048576 )) conv=fsync status=none
  local w r
  w=$(awk '{print $1 + $2}' "$tmp/floor.time")
  /usr/bin/time -f '%U %S' -o "$tmp/floor.time" openssl dgst -sha256 "$tmp/anchor/floor.bin" > /dev/null
  r=$(awk '{print $1 + $2}' "$tmp/floor.time")
  rm -f "$tmp/anchor/floor.bin"
  echo "$w $r"
}
read -r floor_write floor_hash < <(floor_cpu)
# And decrypting what arrives (TLS 1.3's AES-256-GCM, 16 KiB records).
# Measured twice, the better kept: a run that lost its core to another
# process says nothing of the cipher.
aes_rate() {
  openssl speed -bytes 16384 -seconds 1 -evp aes-256-gcm < /dev/null 2>/dev/null |
    awk '/^AES-256-GCM/ { v = $2; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}
aes_bytes=$( { aes_rate; aes_rate; } | sort -n | tail -n 1)
printf '  the anchor'"'"'s receiving side (sshd session and scp, flush, SHA-256 read-back): %.2f\n' "$anchor_dst"
if [ -n "$aes_bytes" ] && [ "$aes_bytes" -gt 0 ]; then
  printf '  floor: writing and flushing %.2f, reading back through SHA-256 %.2f, decrypting %.2f (CPU s per GiB)\n' \
    "$(echo "$floor_write / $gib" | bc -l)" "$(echo "$floor_hash / $gib" | bc -l)" "$(echo "1073741824 / $aes_bytes" | bc -l)"
else
  printf '  floor: writing and flushing %.2f, reading back through SHA-256 %.2f (CPU s per GiB); openssl speed gave no AES-256-GCM figure\n' \
    "$(echo "$floor_write / $gib" | bc -l)" "$(echo "$floor_hash / $gib" | bc -l)"
fi

fi

if [[ " $parts " == *" small "* ]]; then
echo "$small items of small files:"
result=$(run_job small in)
read -r t cs cd cv <<< "$result"
t_scp=$(timed scp_ -r "$tmp/src/small" "127.0.0.1:$tmp/anchor/")
printf '  copy job                    %6.0f items/s (%.1f s; CPU s: source %.1f, destination %.1f, service %.1f)\n' \
  "$(echo "$small / $t" | bc -l)" "$t" "$(echo "$cs / $hz" | bc -l)" "$(echo "$cd / $hz" | bc -l)" \
  "$(echo "$cv / $hz" | bc -l)"
printf '  scp -r to a local sshd      %6.0f items/s\n' "$(echo "$small / $t_scp" | bc -l)"
state=$(ls -S "$tmp"/dst/.fenn-transfers/v1/*.state.json | head -1)
state_bytes=$(stat -c %s "$state")
# The durable whole-file write the worker makes (temporary file, write,
# fsync, rename, directory fsync), timed here for a receipt and for the
# state file at its final size and at half of it.
read -r w_small w_half w_full < <(python3 - "$tmp/dst/.fenn-transfers/v1" "$state_bytes" <<'EOF2'
import os, sys, time
d, size = sys.argv[1], int(sys.argv[2])
def write(n, rounds=50):
    data = b"x" * n
    t0 = time.monotonic()
    for i in range(rounds):
        tmp = os.path.join(d, "bench.tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data); os.fsync(fd); os.close(fd)
        os.rename(tmp, os.path.join(d, "bench.json"))
        dfd = os.open(d, os.O_RDONLY); os.fsync(dfd); os.close(dfd)
    os.remove(os.path.join(d, "bench.json"))
    return (time.monotonic() - t0) / rounds * 1000
print("%.2f %.2f %.2f" % (write(200), write(size // 2), write(size)))
EOF2
)
printf '  final destination state file: %s bytes; one durable whole-file write takes %s ms for a\n' \
  "$state_bytes" "$w_small"
printf '  receipt, %s ms for half the final state and %s ms for the final state\n' "$w_half" "$w_full"
# Per item the destination records three states ("receiving", "publishing",
# "completed") and one receipt, and flushes the part file and, after the
# link, its directory (counted here as one more small write); the source
# records one state and one receipt while the destination goes on. The
# destination's records are all in the item's path.
printf '  the destination'"'"'s records alone: about %.1f ms of the %.1f ms per item (%.0f%%)\n' \
  "$(echo "3 * $w_half + 2 * $w_small" | bc -l)" "$(echo "$t * 1000 / $small" | bc -l)" \
  "$(echo "(3 * $w_half + 2 * $w_small) * 100 / ($t * 1000 / $small)" | bc -l)"

fi

# ---- planned copies of many small files, by fenn-phone ----
if [[ " $parts " == *" planned "* ]]; then
phone_bin=$(realpath "$build/apps/fenn-phone/fenn-phone")
durable_bin=$(realpath "$build/bench/durable_steps")
job_items=${BENCH_JOB_ITEMS:-100}
# Two computers as a user has them: each its own home, its own sshd whose
# logins land there, and the companion registered and kept online by `run`
# (control channel, session relay, worker); one phone paired with both.
computer() {  # name
  local base=$tmp/$1 p
  mkdir -p "$base/home" "$base/data" "$base/config"
  p=$(free_port)
  printf '%s\n' "Port $p" "ListenAddress 127.0.0.1" "HostKey $tmp/host_key" "PidFile none" \
    "AuthorizedKeysFile $tmp/authorized_keys" "UsePAM no" "StrictModes no" "PasswordAuthentication no" \
    "KbdInteractiveAuthentication no" "PermitRootLogin prohibit-password" "SetEnv HOME=$base/home" \
    > "$base/sshd_config"
  /usr/sbin/sshd -D -f "$base/sshd_config" -E "$base/sshd.log" &
  pids+=($!)
  local env=(env HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config")
  "${env[@]}" "$companion_bin" setup --service "$service_url" --port "$p" --name "$1" --user "$(id -un)" \
    < "$tmp/setup-key" > "$base/setup.log" 2>&1 || { cat "$base/setup.log" >&2; exit 1; }
  "${env[@]}" "$companion_bin" run > "$base/run.log" 2>&1 &
  pids+=($!)
  echo $! > "$base/run.pid"
  for _ in $(seq 1 300); do grep -q Connected "$base/run.log" && break; sleep 0.1; done
  grep -q Connected "$base/run.log" || { echo "$1 did not connect" >&2; cat "$base/run.log" >&2; exit 1; }
  "${env[@]}" "$companion_bin" pair --no-wait > "$base/pair.log" 2>&1
  "$phone_bin" --profile "$tmp/phone" pair "$(grep -o 'fenn://pair#[A-Za-z0-9_-]*' "$base/pair.log")" \
    > /dev/null || exit 1
}
computer pc1
computer pc2
io_written() { awk '/^write_bytes:/ { w = $2 } /^cancelled_write_bytes:/ { c = $2 } END { printf "%.0f\n", w - c }' "/proc/$1/io"; }
for files in ${BENCH_PLANNED:-10000 50000}; do
  name=tree$files
  python3 -c '
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    d = os.path.join(root, "d%04d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(os.urandom(4096))
' "$tmp/pc1/home/$name" "$files"
  items=$(( files + (files + 99) / 100 + 1 ))  # the files, their folders and the folder above them
  mkdir -p "$tmp/pc2/home/in-$files"
  sync
  src_run=$(cat "$tmp/pc1/run.pid") dst_run=$(cat "$tmp/pc2/run.pid")
  c0s=$(ticks "$src_run"); c0d=$(ticks "$dst_run"); c0v=$(ticks "$service_pid"); w0=$(io_written "$dst_run")
  t0=$(now)
  # BENCH_PERF=PREFIX profiles both companions through the copy into
  # PREFIX-source-FILES.data and PREFIX-destination-FILES.data (`perf
  # report --time 0%-10%` against `--time 90%-100%` shows what grows as the
  # copy goes on).
  perf_pids=()
  if [ -n "${BENCH_PERF:-}" ]; then
    perf record -q -F 499 -g -p "$src_run" -o "$BENCH_PERF-source-$files.data" > /dev/null 2>&1 &
    perf_pids+=($!)
    perf record -q -F 499 -g -p "$dst_run" -o "$BENCH_PERF-destination-$files.data" > /dev/null 2>&1 &
    perf_pids+=($!)
  fi
  "$phone_bin" --profile "$tmp/phone" copy --identity "$tmp/client_key" --job-items "$job_items" \
    "pc1:$name" "pc2:in-$files" > "$tmp/planned-$files.log" 2>&1 ||
    { echo "the planned copy of $files files failed:" >&2; tail -20 "$tmp/planned-$files.log" >&2; exit 1; }
  t=$(echo "$(now) - $t0" | bc -l)
  for p in "${perf_pids[@]}"; do kill -INT "$p"; wait "$p" || true; done
  cs=$(( $(ticks "$src_run") - c0s )); cd=$(( $(ticks "$dst_run") - c0d )); cv=$(( $(ticks "$service_pid") - c0v ))
  written=$(( $(io_written "$dst_run") - w0 ))
  echo "$files files of 4 KiB in folders of 100 ($items items), planned into jobs of $job_items items:"
  printf '  fenn-phone copy             %6.0f items/s (%.1f s; CPU s: source %.1f, destination %.1f, service %.1f)\n' \
    "$(echo "$items / $t" | bc -l)" "$t" "$(echo "$cs / $hz" | bc -l)" "$(echo "$cd / $hz" | bc -l)" \
    "$(echo "$cv / $hz" | bc -l)"
  printf '  written by the destination beyond the files: %.1f KiB per item\n' \
    "$(echo "($written - $files * 4096) / $items / 1024" | bc -l)"
  # Both computers, the service and the phone share this machine's two
  # cores: what the copy's processes spend per item bounds the rate.
  per_item=$(echo "($cs + $cd + $cv) / $hz / $items" | bc -l)
  printf '  CPU of both computers and the service: %.2f ms per item (%.2f cores busy); two cores allow %.0f items/s\n' \
    "$(echo "$per_item * 1000" | bc -l)" "$(echo "($cs + $cd + $cv) / $hz / $t" | bc -l)" "$(echo "2 / $per_item" | bc -l)"
  # BENCH_ANCHORS=0 leaves out the anchors (when profiling).
  if [ "${BENCH_ANCHORS:-1}" = 0 ]; then rm -rf "$tmp/pc1/home/$name" "$tmp/pc2/home/in-$files"; continue; fi
  rm -rf "$tmp/anchor/$name"
  t_scp=$(timed scp_ -r "$tmp/pc1/home/$name" "127.0.0.1:$tmp/anchor/")
  printf '  scp -r                      %6.0f items/s\n' "$(echo "$items / $t_scp" | bc -l)"
  ssh_cmd="ssh -q -F /dev/null -i $tmp/client_key -o BatchMode=yes -o UserKnownHostsFile=$tmp/known -o StrictHostKeyChecking=yes -p $port"
  for flags in "-a" "-a --fsync"; do
    rm -rf "$tmp/anchor/$name"
    # shellcheck disable=SC2086
    t_rsync=$(timed rsync $flags -e "$ssh_cmd" "$tmp/pc1/home/$name" "127.0.0.1:$tmp/anchor/")
    printf '  rsync %-21s %6.0f items/s\n' "$flags over ssh" "$(echo "$items / $t_rsync" | bc -l)"
  done
  rm -rf "$tmp/anchor/$name"
  mkdir -p "$tmp/steps"
  read -r steps_rate _ steps_cpu steps_fsyncs steps_bytes < <("$durable_bin" "$tmp/steps" "$files" 4 \
    "$job_items" 4096 137)
  rm -rf "$tmp/steps"
  printf '  the same durable steps alone, 4 jobs at once: %s files/s (%.1f CPU s; %s fsyncs and %.1f KiB\n' \
    "$steps_rate" "$steps_cpu" "$steps_fsyncs" "$(echo "$steps_bytes / 1024" | bc -l)"
  printf '  written beyond each file)\n'
  rm -rf "$tmp/pc1/home/$name" "$tmp/pc2/home/in-$files"
done
fi

# ---- the loop over many finished jobs ----
[[ " $parts " == *" idle "* ]] || exit 0
python3 - "$tmp/idle" "$finished_jobs" "$finished_items" "$(api token src deviceID)" <<'EOF'
import json, os, sys
home, jobs, items, device = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
d = os.path.join(home, ".fenn-transfers", "v1")
os.makedirs(d, mode=0o700)
os.chmod(os.path.join(home, ".fenn-transfers"), 0o700)
for j in range(jobs):
    jid = "cccccccc-0000-4000-8000-%012d" % j
    its = [{"id": "00000000-0000-4000-8000-%012d" % i, "source": "s/%d" % i, "destination": "d/%d" % i,
            "type": "file", "size": 1, "modified": 1} for i in range(items)]
    job = {"version": 1, "id": jid, "deviceID": device, "peerID": "dddddddd-0000-4000-8000-000000000000",
           "otherDeviceID": "eeeeeeee-0000-4000-8000-000000000000", "role": "destination",
           "ticket": "t" * 43, "key": "k" * 43, "items": its}
    state = {"attempt": 1, "sourceAcknowledged": True,
             "items": {it["id"]: {"status": "completed", "digest": "a" * 64} for it in its}}
    receipt = {"attempt": 1, "id": jid, "status": "completed", "bytes": items, "totalBytes": items,
               "completedItems": items, "updatedAt": 1}
    for suffix, value in ((".job.json", job), (".state.json", state), (".receipt.json", receipt)):
        with open(os.path.join(d, jid + suffix), "w") as f: json.dump(value, f, separators=(",", ":"))
EOF
"$companion_bin" worker --home "$tmp/idle" --service "$service_url" --device "$(api token src deviceID)" \
  --token-file "$tmp/src.token" > "$tmp/idle.log" 2>&1 &
idle_pid=$!
pids+=($idle_pid)
# The first pass decodes every state file once, which takes seconds on a
# busy machine: the idle time counts from the first second that used less
# than a tenth of a core.
for _ in $(seq 60); do
  c=$(ticks "$idle_pid"); sleep 1
  [ $(( $(ticks "$idle_pid") - c )) -lt $(( hz / 10 )) ] && break
done
c0=$(ticks "$idle_pid"); t0=$(now)
sleep 20
c1=$(ticks "$idle_pid"); t1=$(now)
secs=$(echo "$t1 - $t0" | bc -l)
printf '%s finished jobs of %s items, idle: %.1f ms of CPU per pass (one a second), %.2f%% of a core\n' \
  "$finished_jobs" "$finished_items" "$(echo "($c1 - $c0) * 1000 / $hz / $secs" | bc -l)" \
  "$(echo "($c1 - $c0) * 100 / $hz / $secs" | bc -l)"
