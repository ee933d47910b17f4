# What the benchmark scripts share, sourced by them (never run): a free
# loopback port, waiting for a line in a log, and a private sshd. They
# expect $tmp (the run's directory) and the array $pids (what cleanup ends).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # file pattern seconds
  for _ in $(seq 1 $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}

# A private sshd on a free loopback port ($port, $sshd_pid), with a host
# key and a client key made here ($tmp/host_key, $tmp/client_key). Its
# sessions get a home of their own, so that the account's shell start-up
# files (which bash reads for a command over SSH) stay out of the timings.
# Returns once it answers, its host key written to KNOWN-HOSTS-FILE.
start_sshd() {  # known-hosts-file
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
  cp "$tmp/client_key.pub" "$tmp/authorized_keys"
  mkdir -p /run/sshd "$tmp/session-home"
  port=$(free_port)
  cat > "$tmp/sshd_config" <<SSHD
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
SSHD
  /usr/sbin/sshd -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
  sshd_pid=$!
  pids+=($sshd_pid)
  for _ in $(seq 1 50); do
    ssh-keyscan -p "$port" -t ed25519 127.0.0.1 2>/dev/null > "$1" && [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "the private sshd did not answer on port $port" >&2; cat "$tmp/sshd.log" >&2; return 1
}
