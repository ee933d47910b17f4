#!/usr/bin/env bash
# An idle worker whose folder holds many finished copy jobs: BENCH_JOBS
# (default 200) jobs of BENCH_ITEMS (default 10,000) items each, all
# "completed", once as sources and once as acknowledged destinations (the
# destination's record holds a digest per item). For each, the worker
# (`fenn-companion worker`) runs BENCH_SECONDS (default 30) after its first
# pass, and the share of a core it used over that window (from
# /proc/PID/stat), its resident memory at the end and its peak are
# reported. The worker's service address is a closed loopback port: no
# traffic leaves the machine.
#
#   bench/idle_worker.sh [BUILD_DIR]      (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
build=${1:-build}
companion=$(realpath "$build/apps/fenn-companion/fenn-companion")
jobs=${BENCH_JOBS:-200}
items=${BENCH_ITEMS:-10000}
seconds=${BENCH_SECONDS:-30}
device=11111111-1111-4111-8111-111111111111

tmp=$(mktemp -d /tmp/fenn-idle-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
printf '%s' "$(printf 'T%.0s' $(seq 43))" > "$tmp/token"
chmod 600 "$tmp/token"

# Job, receipt and state files as finished attempts leave them.
make_home() {  # ROLE HOME
  python3 - "$1" "$2" "$jobs" "$items" "$device" <<'PY'
import json, os, sys
role, home, jobs, items, device = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
d = os.path.join(home, ".fenn-transfers", "v1")
os.makedirs(d, mode=0o700)
os.chmod(os.path.join(home, ".fenn-transfers"), 0o700)
dump = lambda v: json.dumps(v, separators=(",", ":"))
for j in range(jobs):
    jid = "aaaaaaaa-0000-4000-8000-%012d" % j
    its = [{"id": "bbbbbbbb-%04d-4000-8000-%012d" % (j % 10000, i), "source": "Pictures/2026/album-%03d/IMG_%06d.jpg" % (j, i),
            "destination": "Backup/2026/album-%03d/IMG_%06d.jpg" % (j, i), "type": "file", "size": 3000000 + i,
            "modified": 1767225600 + i} for i in range(items)]
    job = {"version": 1, "id": jid, "deviceID": device, "peerID": "33333333-3333-4333-8333-333333333333",
           "otherDeviceID": "22222222-2222-4222-8222-222222222222", "role": role, "ticket": "k" * 43,
           "key": "S0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0s", "items": its}
    digest = "%064x" % j
    # Only a destination hears the source's "finished".
    st = {"attempt": 1, "sourceAcknowledged": role == "destination",
          "items": {it["id"]: ({"status": "completed", "digest": digest} if role == "destination" else {"status": "completed"}) for it in its}}
    total = sum(it["size"] for it in its)
    rc = {"attempt": 1, "id": jid, "status": "completed", "bytes": total, "totalBytes": total,
          "completedItems": items, "updatedAt": 1767225600000}
    for suffix, value in ((".job.json", job), (".state.json", st), (".receipt.json", rc)):
        with open(os.path.join(d, jid + suffix), "w") as f:
            f.write(dump(value))
PY
}

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measure() {  # ROLE
  local home="$tmp/$1"
  make_home "$1" "$home"
  local size
  size=$(du -sh "$home/.fenn-transfers/v1" | cut -f1)
  "$companion" worker --home "$home" --service http://127.0.0.1:9 --device "$device" --token-file "$tmp/token" \
    2> "$tmp/$1.log" &
  pid=$!
  for _ in $(seq 600); do [ -s "$home/.fenn-transfers/v1/capabilities.json" ] && break; sleep 0.1; done
  # The first passes read every file once; the idle cost is what follows.
  sleep 5
  local before after
  before=$(cpu_of "$pid")
  sleep "$seconds"
  after=$(cpu_of "$pid")
  local rss hwm
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  awk -v role="$1" -v n="$jobs" -v items="$items" -v size="$size" -v cpu=$((after - before)) -v t="$ticks" \
      -v s="$seconds" -v rss="$rss" -v hwm="$hwm" 'BEGIN {
    printf "%-12s %4d jobs x %5d items (%5s)  %6.2f %% of a core  resident %6.1f MB  peak %6.1f MB\n",
      role, n, items, size, 100 * cpu / t / s, rss / 1024, hwm / 1024 }'
  rm -rf "$home"
}

echo "idle worker over ${seconds} s, after its first pass:"
measure source
measure destination
