#!/usr/bin/env bash
# SSH through the relay against SSH straight to the same server, in one run:
# bulk throughput (BENCH_BYTES through 'cat', median of a few runs), session
# set-up latency (median of 'ssh … true'), and the CPU time each relay
# process spends per relayed GiB (user and system, from /proc/PID/stat; the
# phone's proxy command from its own rusage).
#
# The relay runs through two fenn-services side by side: one speaking plain
# HTTP/WebSocket (ws), one speaking HTTPS/WSS (wss) with a certificate from
# a test CA made here, which the companion and the phone trust through
# SSL_CERT_FILE, as they would a system root. Two anchors run in the same
# turns: three bare forwarders in a row (the relay's shape: proxy command,
# service, computer; no framing, splice through a pipe, no user-space copy),
# and for wss the same three with TLS where the relay has it (the proxy
# command and the middle hop speak TLS onwards, the middle and the last hop
# accept it; OpenSSL on the sockets, batched as the relay batches). They
# show what the hops, and TLS on them, cost on this machine by themselves.
# All paths take turns, so that drift on the machine falls on all alike.
# Everything stays on loopback and is stopped at the end.
#
#   bench/ssh_relay.sh [BUILD_DIR]      (default: build)
#
# Settings (environment):
#   BENCH_TLS=both|plain|tls   which relays (and anchors) run (default both)
#   BENCH_DIRECTION=up|down|both
#                              up: into the server ('cat > /dev/null'), the default;
#                              down: out of it ('head -c N /dev/zero')
#   BENCH_BYTES                bytes per bulk run (default 1 GiB)
#   BENCH_REPEAT               bulk runs per path and direction; medians are printed
#                              (default 3)
#   BENCH_RUNS                 'ssh true' samples per path (default 20; 0 skips them)
#   BENCH_SYSCALLS=1           then one more bulk run per relay and direction with
#                              each relay process's system calls counted (perf stat,
#                              raw_syscalls:sys_enter), per 64 KiB relayed
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
build=${1:-build}
service_bin=$build/apps/fenn-service/fenn-service
companion_bin=$build/apps/fenn-companion/fenn-companion
phone_bin=$build/apps/fenn-phone/fenn-phone
forwarder_bin=$build/bench/hop_forwarder
for b in "$service_bin" "$companion_bin" "$phone_bin" "$forwarder_bin"; do
  [ -x "$b" ] || { echo "missing $b: build first (scripts/test)" >&2; exit 2; }
done
forwarder_bin=$(realpath "$forwarder_bin")
bytes=${BENCH_BYTES:-1073741824}
runs=${BENCH_RUNS:-20}
repeat=${BENCH_REPEAT:-3}
case ${BENCH_TLS:-both} in
  both) relays=(ws wss) ;;
  plain) relays=(ws) ;;
  tls) relays=(wss) ;;
  *) echo "BENCH_TLS must be both, plain or tls" >&2; exit 2 ;;
esac
case ${BENCH_DIRECTION:-up} in
  up|down) directions=("${BENCH_DIRECTION:-up}") ;;
  both) directions=(up down) ;;
  *) echo "BENCH_DIRECTION must be up, down or both" >&2; exit 2 ;;
esac
count_syscalls=${BENCH_SYSCALLS:-0}
if [ "$count_syscalls" = 1 ] && ! perf stat -e raw_syscalls:sys_enter -x, -o /dev/null -- true 2>/dev/null; then
  echo "BENCH_SYSCALLS=1 needs perf with the raw_syscalls tracepoints" >&2; exit 2
fi
# Everything here is on loopback: no proxy may come between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d /tmp/fenn-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. bench/loopback.sh

# The SSH server, from bench/loopback.sh.
start_sshd "$tmp/known_direct"

# The test CA and the service's certificate for 127.0.0.1. The relay's
# ends find the CA where OpenSSL's default verify paths look first.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=fenn-bench-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$tmp/service.key" -out "$tmp/service.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$tmp/service.ext"
openssl x509 -req -in "$tmp/service.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/service.ext" -out "$tmp/service.pem" 2>/dev/null
export SSL_CERT_FILE=$tmp/ca.pem

common=(-F /dev/null -i "$tmp/client_key" -o BatchMode=yes -o StrictHostKeyChecking=yes -l "$(id -un)")
path_direct=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_direct" -p "$port" 127.0.0.1)

# A proxy command that reports its CPU time (user system) in $2, and its
# system calls in $2.calls while $2.count exists. ssh hangs up on its proxy
# as it leaves; this one outlives that to report.
timed_proxy() {  # script report command...
  local script=$1 report=$2
  shift 2
  cat > "$script" <<EOF
#!/bin/sh
trap '' HUP
if [ -e $report.count ]; then
  exec perf stat -e raw_syscalls:sys_enter -x, -o $report.calls -- /usr/bin/time -o $report -f '%U %S' $*
fi
exec /usr/bin/time -o $report -f '%U %S' $*
EOF
  chmod +x "$script"
}

# Each path: its ssh command (path_NAME), and the long-running processes
# whose CPU time is read around each run (procs_NAME: label=pid ...; the
# proxy command is always "proxy"). Labels keep the order of the relay.
paths=(direct)
procs_direct=""

hop2=$(free_port)
"$forwarder_bin" "$hop2" "$port" &
pids+=($!)
last=$!
hop1=$(free_port)
"$forwarder_bin" "$hop1" "$hop2" &
pids+=($!)
procs_fwd="middle=$! last=$last"
timed_proxy "$tmp/fwd_proxy" "$tmp/fwd.cpu" "$forwarder_bin" - "$hop1"
path_fwd=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_direct" -o HostKeyAlias="[127.0.0.1]:$port"
          -o ProxyCommand="$tmp/fwd_proxy" 127.0.0.1)
paths+=(fwd)

if [[ " ${relays[*]} " == *" wss "* ]]; then
  tls_in=(--tls-in "$tmp/service.pem" "$tmp/service.key")
  hop2t=$(free_port)
  "$forwarder_bin" "${tls_in[@]}" "$hop2t" "$port" &
  pids+=($!)
  last=$!
  hop1t=$(free_port)
  "$forwarder_bin" "${tls_in[@]}" --tls-out "$tmp/ca.pem" "$hop1t" "$hop2t" &
  pids+=($!)
  procs_fwdtls="middle=$! last=$last"
  timed_proxy "$tmp/fwdtls_proxy" "$tmp/fwdtls.cpu" "$forwarder_bin" --tls-out "$tmp/ca.pem" - "$hop1t"
  path_fwdtls=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_direct" -o HostKeyAlias="[127.0.0.1]:$port"
               -o ProxyCommand="$tmp/fwdtls_proxy" 127.0.0.1)
  paths+=(fwdtls)
fi

# One relay: a fenn-service (plain or TLS), a companion registered with it
# and running, a phone paired with it; each with homes of its own, so that
# both relays stand side by side.
start_relay() {  # name
  local name=$1 dir=$tmp/$1 tls_args=() url pairing service_pid companion_pid
  mkdir -p "$dir/home"
  [ "$name" = wss ] && tls_args=(--cert "$tmp/service.pem" --key "$tmp/service.key")
  "$service_bin" serve --data "$dir/service" --listen 127.0.0.1:0 "${tls_args[@]}" > "$dir/service.out" 2>&1 &
  pids+=($!)
  service_pid=$!
  wait_for "$dir/service.out" "listening on" 10
  url=$(sed -n 's/^fenn-service listening on //p' "$dir/service.out" | head -1)
  "$service_bin" setup-key --data "$dir/service" > "$dir/setup-key"
  local -a as_pc=(env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config")
  "${as_pc[@]}" "$companion_bin" setup --service "$url" --port "$port" --name bench --key-file "$dir/setup-key" > /dev/null
  "${as_pc[@]}" "$companion_bin" run > "$dir/run.out" 2>&1 &
  pids+=($!)
  companion_pid=$!
  wait_for "$dir/run.out" " Connected$" 15
  pairing=$("${as_pc[@]}" "$companion_bin" pair --no-wait | grep -o 'fenn://pair#[A-Za-z0-9_-]*')
  "$phone_bin" --profile "$dir/phone" pair "$pairing" > /dev/null
  "$phone_bin" --profile "$dir/phone" known-hosts bench --host bench --out "$dir/known" > /dev/null
  timed_proxy "$dir/proxy" "$tmp/$name.cpu" "$(realpath "$phone_bin")" --profile "$dir/phone" ssh-proxy bench
  eval "path_$name=(ssh \"\${common[@]}\" -o UserKnownHostsFile=\"\$dir/known\" -o ProxyCommand=\"\$dir/proxy\" bench)"
  printf -v "procs_$name" '%s' "service=$service_pid companion=$companion_pid"
  paths+=("$name")
}
for r in "${relays[@]}"; do start_relay "$r"; done

now() { date +%s%N; }
# Runs "$@" as one bulk transfer in direction $1; prints MB/s.
bulk() {
  local direction=$1 t0 t1
  shift
  t0=$(now)
  if [ "$direction" = up ]; then
    head -c "$bytes" /dev/zero | "$@" 'cat > /dev/null'
  else
    "$@" "head -c $bytes /dev/zero" > /dev/null
  fi
  t1=$(now)
  python3 -c "print(f'{$bytes / (($t1 - $t0) / 1e9) / 1e6:.1f}')"
}
ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }  # user system, in clock ticks
# Waits for a timed proxy command's report (it ends after ssh does).
wait_report() { for _ in $(seq 1 50); do [ -s "$1" ] && return 0; sleep 0.1; done; echo "no report in $1" >&2; return 1; }

for p in "${paths[@]}"; do eval "\"\${path_$p[@]}\" true"; done  # warm every path

# One timed bulk run of path $1 in direction $2: a line of $tmp/results
# with the path, the direction, MB/s, then label=user,system seconds.
hz=$(getconf CLK_TCK)
measure() {  # path direction
  local p=$1 direction=$2 procs label pid tp line
  procs=procs_$p
  declare -A before=()
  for entry in ${!procs}; do label=${entry%%=*}; pid=${entry#*=}; before[$label]=$(ticks "$pid"); done
  rm -f "$tmp/$p.cpu"
  eval "tp=\$(bulk \"\$direction\" \"\${path_$p[@]}\")"
  line="$p $direction $tp"
  if [ "$p" != direct ]; then
    wait_report "$tmp/$p.cpu"
    line+=" proxy=$(tail -1 "$tmp/$p.cpu" | tr ' ' ,)"
  fi
  for entry in ${!procs}; do
    label=${entry%%=*}; pid=${entry#*=}
    line+=" $label=$(python3 -c "import sys; a, b = ('${before[$label]}', '$(ticks "$pid")'); (u0, s0), (u1, s1) = (map(int, x.split()) for x in (a, b)); print(f'{(u1 - u0) / $hz},{(s1 - s0) / $hz}')")"
  done
  echo "$line" >> "$tmp/results"
}
: > "$tmp/results"
for _ in $(seq 1 "$repeat"); do
  for d in "${directions[@]}"; do
    for p in "${paths[@]}"; do measure "$p" "$d"; done
  done
done

# System calls: separate runs, so that counting stays out of the timings.
: > "$tmp/calls"
if [ "$count_syscalls" = 1 ]; then
  for d in "${directions[@]}"; do
    for r in "${relays[@]}"; do
      procs=procs_$r
      counters=()
      line="$r $d"
      touch "$tmp/$r.cpu.count"
      rm -f "$tmp/$r.cpu" "$tmp/$r.cpu.calls"
      for entry in ${!procs}; do
        perf stat -e raw_syscalls:sys_enter -x, -o "$tmp/$r.${entry%%=*}.calls" -p "${entry#*=}" &
        counters+=($!)
      done
      sleep 0.5
      eval "bulk \"\$d\" \"\${path_$r[@]}\" > /dev/null"
      wait_report "$tmp/$r.cpu"
      kill -INT "${counters[@]}"
      wait "${counters[@]}" || true
      rm -f "$tmp/$r.cpu.count"
      line+=" proxy=$(awk -F, '/raw_syscalls/{print $1}' "$tmp/$r.cpu.calls")"
      for entry in ${!procs}; do
        line+=" ${entry%%=*}=$(awk -F, '/raw_syscalls/{print $1}' "$tmp/$r.${entry%%=*}.calls")"
      done
      echo "$line" >> "$tmp/calls"
    done
  done
fi

# Session set-up, every path taking turns; in ms.
: > "$tmp/latency"
for _ in $(seq 1 "$runs"); do
  for p in direct "${relays[@]}"; do
    t0=$(now); eval "\"\${path_$p[@]}\" true"; t1=$(now)
    echo "$p $(( (t1 - t0) / 1000 ))" >> "$tmp/latency"
  done
done

python3 - "$bytes" "$repeat" "$runs" "$tmp/results" "$tmp/calls" "$tmp/latency" <<'EOF'
import statistics, sys
size, repeat, runs = (int(x) for x in sys.argv[1:4])
gib = size / 2**30
med = statistics.median
names = {"direct": "direct ssh", "fwd": "three bare forwarders", "fwdtls": "three bare TLS forwarders",
         "ws": "relay, WebSocket (ws)", "wss": "relay, TLS (wss)"}
roles = {"ws": ["proxy", "service", "companion"], "wss": ["proxy", "service", "companion"],
         "fwd": ["proxy", "middle", "last"], "fwdtls": ["proxy", "middle", "last"]}
shown = {"proxy": "proxy command", "service": "fenn-service", "companion": "fenn-companion",
         "middle": "middle hop", "last": "last hop"}
runs_by = {}
for line in open(sys.argv[4]):
    path, direction, tp, *cpu = line.split()
    entry = {"tp": float(tp)}
    for item in cpu:
        label, value = item.split("=")
        entry[label] = tuple(float(v) for v in value.split(","))
    runs_by.setdefault((path, direction), []).append(entry)
order = [p for p in ("direct", "fwd", "fwdtls", "ws", "wss") if any(k[0] == p for k in runs_by)]
for direction in ("up", "down"):
    if ("direct", direction) not in runs_by:
        continue
    what = "into the server" if direction == "up" else "out of the server"
    print(f"bulk {size // 2**20} MiB {what}, median of {repeat}:")
    d = med(e["tp"] for e in runs_by[("direct", direction)])
    f = med(e["tp"] for e in runs_by[("fwd", direction)])
    for p in order:
        tp = med(e["tp"] for e in runs_by[(p, direction)])
        extra = ""
        if p != "direct":
            extra = f"   {tp / d:.2f} of direct"
        if p in ("ws",):
            extra += f", {tp / f:.2f} of the bare forwarders"
        if p == "wss" and ("fwdtls", direction) in runs_by:
            extra += f", {tp / med(e['tp'] for e in runs_by[('fwdtls', direction)]):.2f} of the bare TLS forwarders"
        print(f"  {names[p]:30}{tp:6.0f} MB/s{extra}")
    print(f"  CPU seconds per relayed GiB, user + system = total (medians):")
    for p in order:
        if p == "direct":
            continue
        cells = []
        for role in roles[p]:
            samples = [e[role] for e in runs_by[(p, direction)]]
            u = med(s[0] for s in samples) / gib
            s_ = med(s[1] for s in samples) / gib
            t = med(s[0] + s[1] for s in samples) / gib
            label = "fenn-phone" if role == "proxy" and p in ("ws", "wss") else shown[role]
            cells.append(f"{label} {u:.2f} + {s_:.2f} = {t:.2f}")
        print(f"    {p:7}" + ";  ".join(cells))
calls = [line.split() for line in open(sys.argv[5])]
if calls:
    per = size / 65536
    print("system calls per 64 KiB relayed (one counted run each):")
    for r, direction, *counts in calls:
        names_ = {**shown, "proxy": "fenn-phone"}
        cells = [f"{names_[c.split('=')[0]]} {int(c.split('=')[1]) / per:.1f}" for c in counts]
        print(f"  {r:4} {direction:5}" + ", ".join(cells))
lat = {}
for line in open(sys.argv[6]):
    k, v = line.split()
    lat.setdefault(k, []).append(int(v) / 1000)
if lat:
    d = med(lat["direct"])
    print(f"ssh true (median of {runs}): direct {d:.1f} ms" +
          "".join(f", {k} {med(lat[k]):.1f} ms (+{med(lat[k]) - d:.1f})" for k in ("ws", "wss") if k in lat))
EOF
