#!/usr/bin/env bash
# SSH through the relay against SSH straight to the same server, in one run:
# bulk throughput (1 GiB into 'cat > /dev/null') and session set-up latency
# (median of 20 'ssh … true'), with the ratios. A second anchor sends the
# same bytes through three bare forwarders in a row (the relay's shape:
# proxy command, service, computer; no framing, no user-space copy), which
# shows what the hops alone cost on this machine. Everything stays on
# loopback and is stopped at the end.
#
#   bench/ssh_relay.sh [BUILD_DIR]      (default: build)
#
# BENCH_BYTES and BENCH_RUNS change the amounts; BENCH_CPU=1 also prints the
# CPU time each relay process spent on the relayed bulk run.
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
bytes=${BENCH_BYTES:-1073741824}
runs=${BENCH_RUNS:-20}

tmp=$(mktemp -d /tmp/fenn-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # file pattern seconds
  for _ in $(seq 1 $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}

# A private sshd on a free loopback port. Its sessions get a home of their
# own, so that the account's shell start-up files (which bash reads for a
# command over SSH) stay out of the timings.
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
mkdir -p /run/sshd
port=$(free_port)
cat > "$tmp/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/host_key
PidFile $tmp/sshd.pid
AuthorizedKeysFile $tmp/authorized_keys
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
SetEnv HOME=$tmp/session-home
EOF
mkdir -p "$tmp/session-home"
/usr/sbin/sshd -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
pids+=($!)

hop2=$(free_port)
"$forwarder_bin" "$hop2" "$port" &
pids+=($!)
hop1=$(free_port)
"$forwarder_bin" "$hop1" "$hop2" &
pids+=($!)

"$service_bin" serve --data "$tmp/service" --listen 127.0.0.1:0 > "$tmp/service.out" 2>&1 &
pids+=($!)
service_pid=$!
wait_for "$tmp/service.out" "listening on" 10
url=$(sed -n 's/^fenn-service listening on //p' "$tmp/service.out" | head -1)
"$service_bin" setup-key --data "$tmp/service" > "$tmp/setup-key"

export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config
mkdir -p "$HOME"
"$companion_bin" setup --service "$url" --port "$port" --name bench --key-file "$tmp/setup-key" > /dev/null
"$companion_bin" run > "$tmp/run.out" 2>&1 &
pids+=($!)
companion_pid=$!
wait_for "$tmp/run.out" "^Connected" 15
pairing=$("$companion_bin" pair --no-wait | grep -o 'fenn://pair#[A-Za-z0-9_-]*')
"$phone_bin" --profile "$tmp/phone" pair "$pairing" > /dev/null
"$phone_bin" --profile "$tmp/phone" known-hosts bench --host bench --out "$tmp/known_relay" > /dev/null
ssh-keyscan -p "$port" -t ed25519 127.0.0.1 2>/dev/null > "$tmp/known_direct"

common=(-F /dev/null -i "$tmp/client_key" -o BatchMode=yes -o StrictHostKeyChecking=yes -l "$(id -un)")
direct=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_direct" -p "$port" 127.0.0.1)
forwarded=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_direct" -o HostKeyAlias="[127.0.0.1]:$port"
           -o ProxyCommand="$forwarder_bin - $hop1" 127.0.0.1)
proxy="$phone_bin --profile $tmp/phone ssh-proxy bench"
relayed=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_relay" -o ProxyCommand="$proxy" bench)
# ssh hangs up on its proxy as it leaves; the timed one outlives that to
# report its CPU time.
cat > "$tmp/timed_proxy" <<EOF
#!/bin/sh
trap '' HUP
exec /usr/bin/time -o $tmp/phone.cpu -f '%U %S' $proxy
EOF
chmod +x "$tmp/timed_proxy"
timed_relayed=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_relay" -o ProxyCommand="$tmp/timed_proxy" bench)
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }  # user system

now() { date +%s%N; }
throughput() {  # MB/s for $bytes through "$@"
  local t0 t1
  t0=$(now)
  head -c "$bytes" /dev/zero | "$@" 'cat > /dev/null'
  t1=$(now)
  python3 -c "print(f'{$bytes / (($t1 - $t0) / 1e9) / 1e6:.0f}')"
}
# Session set-up, direct and relayed taking turns so that drift on the
# machine falls on both alike; prints both medians in ms.
latencies() {
  local direct_samples=() relayed_samples=() t0 t1
  for _ in $(seq 1 "$runs"); do
    t0=$(now); "${direct[@]}" true; t1=$(now)
    direct_samples+=($(( (t1 - t0) / 1000 )))
    t0=$(now); "${relayed[@]}" true; t1=$(now)
    relayed_samples+=($(( (t1 - t0) / 1000 )))
  done
  python3 -c "
import statistics, sys
d, r = ([int(x) for x in s.split()] for s in sys.argv[1:3])
print(f'{statistics.median(d) / 1000:.1f} {statistics.median(r) / 1000:.1f}')" "${direct_samples[*]}" "${relayed_samples[*]}"
}

"${direct[@]}" true && "${relayed[@]}" true && "${forwarded[@]}" true  # warm every path
machine_ticks() { awk '/^cpu /{print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; }  # idle total
busy_share() {  # busy percentage of the machine between two machine_ticks readings
  python3 -c "i0, t0, i1, t1 = map(int, '$1 $2'.split()); print(f'{100 * (1 - (i1 - i0) / (t1 - t0)):.0f}%')"
}
m0=$(machine_ticks)
d_tp=$(throughput "${direct[@]}")
m1=$(machine_ticks)
if [ "${BENCH_CPU:-0}" = 1 ]; then
  s0=$(cpu_ticks "$service_pid"); c0=$(cpu_ticks "$companion_pid")
  m2=$(machine_ticks)
  r_tp=$(throughput "${timed_relayed[@]}")
  for _ in $(seq 1 50); do [ -s "$tmp/phone.cpu" ] && break; sleep 0.1; done
  s1=$(cpu_ticks "$service_pid"); c1=$(cpu_ticks "$companion_pid")
  m3=$(machine_ticks)
  echo "machine busy: $(busy_share "$m0" "$m1") during the direct bulk run, $(busy_share "$m2" "$m3") during the relayed one"
  python3 - "$(getconf CLK_TCK)" "$(tail -1 "$tmp/phone.cpu")" "$s0" "$s1" "$c0" "$c1" <<'EOF'
import sys
hz = int(sys.argv[1])
pu, ps = (float(x) for x in sys.argv[2].split())
def spent(a, b):
    (u0, s0), (u1, s1) = ([int(x) for x in v.split()] for v in (a, b))
    return (u1 - u0) / hz, (s1 - s0) / hz
rows = [("fenn-phone", (pu, ps)), ("fenn-service", spent(*sys.argv[3:5])), ("fenn-companion", spent(*sys.argv[5:7]))]
print("relayed bulk CPU seconds (user + system): " +
      ", ".join(f"{name} {u:.2f} + {s:.2f}" for name, (u, s) in rows))
EOF
else
  r_tp=$(throughput "${relayed[@]}")
fi
f_tp=$(throughput "${forwarded[@]}")
read -r d_lat r_lat < <(latencies)

printf 'bulk %d MiB:     direct %s MB/s, relayed %s MB/s, ratio %s\n' $(( bytes / 1048576 )) "$d_tp" "$r_tp" \
  "$(python3 -c "print(f'{$r_tp / $d_tp:.2f}')")"
printf 'anchor, three bare forwarders: %s MB/s, ratio %s to direct; the relay makes %s of it\n' "$f_tp" \
  "$(python3 -c "print(f'{$f_tp / $d_tp:.2f}')")" "$(python3 -c "print(f'{$r_tp / $f_tp:.2f}')")"
printf 'ssh true (median of %d): direct %s ms, relayed %s ms, added %s ms\n' "$runs" "$d_lat" "$r_lat" \
  "$(python3 -c "print(f'{$r_lat - $d_lat:.1f}')")"
