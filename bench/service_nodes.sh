#!/usr/bin/env bash
# fenn-service in its three forms, side by side in one run: one process on
# SQLite, one node on PostgreSQL, and three nodes on PostgreSQL behind nginx
# (the shipped configuration, from packaging/nginx/loopback.conf.in). For
# each: SSH session set-ups per second (BENCH_SESSIONS times 'ssh … true',
# BENCH_PARALLEL at a time), bulk throughput through the relay (BENCH_BYTES
# into 'cat', median of BENCH_REPEAT), and the CPU seconds each process
# spends per relayed GiB and per session set-up: the service node(s),
# nginx (master and workers), PostgreSQL (the postmaster and all its
# backends), besides the companion and the phone's proxy command. Direct
# ssh to the same server is the anchor, measured in the same turns. Each
# form has its own companion and phone; all forms share the sshd and one
# PostgreSQL server (a private cluster on a free loopback port, with fsync
# on, as it would run). Everything stays on loopback and is stopped at the end.
#
#   bench/service_nodes.sh [BUILD_DIR]      (default: build)
#
# Settings (environment):
#   BENCH_BYTES      bytes per bulk run (default 1 GiB)
#   BENCH_REPEAT     bulk runs per form (default 3)
#   BENCH_SESSIONS   session set-ups per form and turn (default 40)
#   BENCH_PARALLEL   set-ups at a time (default 4)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build}
service_bin=$(realpath "$build/apps/fenn-service/fenn-service")
companion_bin=$(realpath "$build/apps/fenn-companion/fenn-companion")
phone_bin=$(realpath "$build/apps/fenn-phone/fenn-phone")
nginx_bin=/usr/sbin/nginx
for b in "$service_bin" "$companion_bin" "$phone_bin"; do
  [ -x "$b" ] || { echo "missing $b: build first (scripts/test)" >&2; exit 2; }
done
[ -x "$nginx_bin" ] || { echo "missing $nginx_bin: scripts/setup installs nginx" >&2; exit 2; }
pg_bin=$(pg_config --bindir 2>/dev/null || true)
[ -x "$pg_bin/initdb" ] || pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pg_bin/initdb" ] || { echo "missing PostgreSQL: scripts/setup installs it" >&2; exit 2; }
bytes=${BENCH_BYTES:-1073741824}
repeat=${BENCH_REPEAT:-3}
sessions=${BENCH_SESSIONS:-40}
parallel=${BENCH_PARALLEL:-4}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d /tmp/fenn-bench-nodes-XXXXXX)
# PostgreSQL refuses to run as root: its cluster belongs to `postgres` then,
# in a directory of its own that account can reach.
pgdir=$(mktemp -d /tmp/fenn-bench-pg-XXXXXX)
as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$pgdir"
  as_pg=(runuser -u postgres --)
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$pgdir/data/postmaster.pid" ] && "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pgdir/data" -m fast -w stop > /dev/null 2>&1
  wait 2>/dev/null || true
  rm -rf "$tmp" "$pgdir"
}
trap cleanup EXIT

. bench/loopback.sh

# The SSH server, from bench/loopback.sh.
start_sshd "$tmp/known_direct"
common=(-F /dev/null -i "$tmp/client_key" -o BatchMode=yes -o StrictHostKeyChecking=yes -l "$(id -un)")
for _ in $(seq 1 50); do
  ssh-keyscan -p "$port" -t ed25519 127.0.0.1 2>/dev/null > "$tmp/known_direct" && [ -s "$tmp/known_direct" ] && break
  sleep 0.1
done
path_direct=(ssh "${common[@]}" -o UserKnownHostsFile="$tmp/known_direct" -p "$port" 127.0.0.1)

# PostgreSQL: a private cluster, the bench's role its superuser.
pgport=$(free_port)
"${as_pg[@]}" "$pg_bin/initdb" -D "$pgdir/data" -U fenn -A trust > "$pgdir/initdb.log" 2>&1
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pgdir/data" -l "$pgdir/postgres.log" -w \
  -o "-h 127.0.0.1 -p $pgport -k $pgdir" start > /dev/null
postmaster=$(head -1 "$pgdir/data/postmaster.pid")
for db in fenn_one fenn_three; do "$pg_bin/createdb" -h 127.0.0.1 -p "$pgport" -U fenn "$db"; done
pg_url() { echo "postgresql://fenn@127.0.0.1:$pgport/$1"; }

# A service process: its pid in $started, its URL in $dir/url.
start_service() {  # dir args...
  local dir=$1
  shift
  mkdir -p "$dir"
  "$service_bin" serve "$@" > "$dir/service.out" 2>&1 &
  started=$!
  pids+=($!)
  wait_for "$dir/service.out" "listening on" 20
  sed -n 's/^fenn-service listening on //p' "$dir/service.out" | head -1 > "$dir/url"
}

# One form: a companion registered through URL and running, a phone paired
# with it, each with homes of their own.
start_form() {  # name url setup-key-args...
  local name=$1 url=$2 dir=$tmp/$1 pairing
  shift 2
  mkdir -p "$dir/home"
  "$service_bin" setup-key "$@" > "$dir/setup-key"
  local -a as_pc=(env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config")
  "${as_pc[@]}" "$companion_bin" setup --service "$url" --port "$port" --name bench --key-file "$dir/setup-key" > /dev/null
  "${as_pc[@]}" "$companion_bin" run > "$dir/run.out" 2>&1 &
  pids+=($!)
  printf -v "companion_$name" '%s' $!
  wait_for "$dir/run.out" " Connected$" 20
  pairing=$("${as_pc[@]}" "$companion_bin" pair --no-wait | grep -o 'fenn://pair#[A-Za-z0-9_-]*')
  "$phone_bin" --profile "$dir/phone" pair "$pairing" > /dev/null
  "$phone_bin" --profile "$dir/phone" known-hosts bench --host bench --out "$dir/known" > /dev/null
  eval "path_$name=(ssh \"\${common[@]}\" -o UserKnownHostsFile=\"\$dir/known\" -o ProxyCommand=\"\$phone_bin --profile \$dir/phone ssh-proxy bench\" bench)"
}

# One process on SQLite.
start_service "$tmp/single-service" --data "$tmp/single-service/data" --listen 127.0.0.1:0
single_pid=$started
start_form single "$(cat "$tmp/single-service/url")" --data "$tmp/single-service/data"

# One node on PostgreSQL.
start_service "$tmp/one-service" --store "$(pg_url fenn_one)" --node solo --listen 127.0.0.1:0
one_pid=$started
start_form one "$(cat "$tmp/one-service/url")" --store "$(pg_url fenn_one)"

# Three nodes behind nginx.
node_pids=()
servers=""
for n in 1 2 3; do
  p=$(free_port)
  start_service "$tmp/node$n" --store "$(pg_url fenn_three)" --node "n$n" --listen "127.0.0.1:$p"
  node_pids+=("$started")
  servers+="server 127.0.0.1:$p max_fails=1 fail_timeout=10s; "
done
mkdir -p "$tmp/nginx/snippets"
cp "$src"/packaging/nginx/snippets/*.conf "$tmp/nginx/snippets/"
nginx_port=$(free_port)
sed -e "s|@PREFIX@|$tmp/nginx|g" -e "s|@LISTEN@|$nginx_port|" -e "s|@NODES@|$servers|" \
  "$src/packaging/nginx/loopback.conf.in" > "$tmp/nginx/nginx.conf"
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
nginx_master=$!
for _ in $(seq 1 50); do curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/v1/health" && break; sleep 0.1; done
start_form three "http://127.0.0.1:$nginx_port" --store "$(pg_url fenn_three)"

forms=(single one three)
# The processes whose CPU time is read around each run, as label=pid,pid…
# (the postgres and nginx pids are read again at each run: backends and
# workers are children of their master).
children() { local c; c=$(pgrep -d, -P "$1" || true); echo "$1${c:+,$c}"; }
procs() {  # form
  case $1 in
    direct) echo "" ;;
    single) echo "service=$single_pid companion=$companion_single" ;;
    one) echo "service=$one_pid postgres=$(children "$postmaster") companion=$companion_one" ;;
    three) echo "service=$(IFS=,; echo "${node_pids[*]}") nginx=$(children "$nginx_master") postgres=$(children "$postmaster") companion=$companion_three" ;;
  esac
}
ticks() {  # pid,pid… : summed user and system ticks
  local u=0 s=0 pid
  for pid in ${1//,/ }; do
    [ -r "/proc/$pid/stat" ] || continue
    read -r a b < <(awk '{print $14, $15}' "/proc/$pid/stat")
    u=$((u + a)); s=$((s + b))
  done
  echo "$u $s"
}
hz=$(getconf CLK_TCK)
now() { date +%s%N; }

# Runs `what` (bulk or setups) on a form; one line of $tmp/results: form,
# what, figure (MB/s or set-ups per second), then label=user,system seconds.
measure() {  # form what
  local form=$1 what=$2 entry label list t0 t1 figure line
  declare -A before=() lists=()
  for entry in $(procs "$form"); do
    label=${entry%%=*}; lists[$label]=${entry#*=}; before[$label]=$(ticks "${lists[$label]}")
  done
  t0=$(now)
  if [ "$what" = bulk ]; then
    eval "head -c \"\$bytes\" /dev/zero | \"\${path_$form[@]}\" 'cat > /dev/null'"
  else
    eval "printf '%s\n' \$(seq 1 \"\$sessions\") | xargs -P \"\$parallel\" -I{} \"\${path_$form[@]}\" true"
  fi
  t1=$(now)
  if [ "$what" = bulk ]; then
    figure=$(python3 -c "print($bytes / (($t1 - $t0) / 1e9) / 1e6)")
  else
    figure=$(python3 -c "print($sessions / (($t1 - $t0) / 1e9))")
  fi
  line="$form $what $figure"
  for label in "${!lists[@]}"; do
    read -r u0 s0 <<< "${before[$label]}"
    read -r u1 s1 <<< "$(ticks "${lists[$label]}")"
    line+=" $label=$(python3 -c "print(f'{($u1 - $u0) / $hz},{($s1 - $s0) / $hz}')")"
  done
  echo "$line" >> "$tmp/results"
}

for f in direct "${forms[@]}"; do eval "\"\${path_$f[@]}\" true"; done  # warm every path
: > "$tmp/results"
for _ in $(seq 1 "$repeat"); do
  for f in direct "${forms[@]}"; do measure "$f" setups; done
  for f in direct "${forms[@]}"; do measure "$f" bulk; done
done

python3 - "$bytes" "$sessions" "$parallel" "$repeat" "$tmp/results" <<'EOF'
import statistics, sys
size, sessions, parallel, repeat = (int(x) for x in sys.argv[1:5])
gib = size / 2**30
med = statistics.median
names = {"direct": "direct ssh", "single": "one process, SQLite", "one": "one node, PostgreSQL",
         "three": "three nodes behind nginx"}
roles = ["service", "nginx", "postgres", "companion"]
runs = {}
for line in open(sys.argv[5]):
    form, what, figure, *cpu = line.split()
    entry = {"figure": float(figure)}
    for item in cpu:
        label, value = item.split("=")
        entry[label] = tuple(float(v) for v in value.split(","))
    runs.setdefault((form, what), []).append(entry)
forms = ["direct", "single", "one", "three"]
def figure(form, what):
    return med(e["figure"] for e in runs[(form, what)])
def cpu(form, what, role, per):
    samples = [e[role] for e in runs[(form, what)] if role in e]
    if not samples:
        return None
    return med(s[0] + s[1] for s in samples) / per
parts = [("setups", f"session set-ups ('ssh … true', {sessions} per turn, {parallel} at a time), median of {repeat}:",
          "/s", ".1f", "CPU ms per set-up", sessions / 1000),
         ("bulk", f"bulk {size // 2**20} MiB into the server through the relay, median of {repeat}:",
          "MB/s", ".0f", "CPU s per GiB (user + system)", gib)]
for what, title, unit, shape, cpu_title, per in parts:
    print(title)
    for f in forms:
        x = figure(f, what)
        extra = "" if f == "direct" else f"   {x / figure('direct', what):.2f} of direct, {x / figure('single', what):.2f} of one process"
        cells = [f"{r} {c:.2f}" for r in roles if (c := cpu(f, what, r, per)) is not None]
        print(f"  {names[f]:28}{x:6{shape}} {unit}{extra}")
        if cells:
            print(f"  {'':28}{cpu_title}: " + ", ".join(cells))
hop = cpu("three", "bulk", "nginx", gib)
print(f"nginx's hop: {hop:.2f} CPU s per relayed GiB; three nodes behind nginx relay at "
      f"{figure('three', 'bulk') / figure('one', 'bulk'):.2f} of one node reached directly, and set up sessions at "
      f"{figure('three', 'setups') / figure('one', 'setups'):.2f} of its rate")
EOF
