#!/usr/bin/env bash
# One stream of 500 MB over loopback: through the tunnel (to a responder that plays the
# appliance), and through `ssh -L` to an sshd that this script starts on loopback with keys of
# its own, cipher chacha20-poly1305. Both runs use the same sender and the same sink, which
# checks every byte; the clock runs from the first write to the last byte at the sink.
# Direct loopback TCP is printed as the ceiling. Runs alternate; medians are compared.
# Target: the tunnel moves at least twice what ssh -L does, and loses nothing. The responder
# keeps up with any rate, so these runs leave the uplink unpaced; one run at the program's
# default pace (TunnelOptions::uplink_rate) is printed beside them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/tunnel/bench_tunnel"
rounds=5
megabytes=500

work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-tunnel-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something listens on 127.0.0.1:PORT (at most ten seconds).
wait_listening() {
  for _ in $(seq 100); do
    if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

ssh-keygen -q -t ed25519 -N '' -f "$work/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/client"
cp "$work/client.pub" "$work/authorized_keys"
ssh_port=$(free_port)
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/host
AuthorizedKeysFile $work/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding local
Ciphers chacha20-poly1305@openssh.com
Compression no
EOF
# sshd started as root wants its privilege-separation folder, which the service manager makes.
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_listening "$ssh_port" || { echo "sshd did not start"; cat "$work/sshd.log"; exit 1; }
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/host.pub")" >"$work/known_hosts"

forward_port=$(free_port)
sink_port=$(free_port)
ssh -v -N -p "$ssh_port" -i "$work/client" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
  -o Ciphers=chacha20-poly1305@openssh.com -o Compression=no -o ExitOnForwardFailure=yes \
  -L "127.0.0.1:$forward_port:127.0.0.1:$sink_port" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" &
pids+=($!)
wait_listening "$forward_port" || { echo "ssh -L did not start"; cat "$work/ssh.log"; exit 1; }

# The cipher the connection really uses, from the client's log.
grep -q 'cipher: chacha20-poly1305@openssh.com' "$work/ssh.log" ||
  { echo "ssh did not agree on chacha20-poly1305"; cat "$work/ssh.log"; exit 1; }

tunnel=() ssh=() direct=()
for _ in $(seq "$rounds"); do
  tunnel+=("$("$bin" tunnel)") || { echo "the tunnel run failed"; exit 1; }
  ssh+=("$("$bin" forward "$forward_port" "$sink_port")") || { echo "the ssh -L run failed"; exit 1; }
  direct+=("$("$bin" direct)") || { echo "the direct run failed"; exit 1; }
done

paced=$("$bin" paced) || { echo "the paced tunnel run failed"; exit 1; }

rate() { awk -v mb="$megabytes" -v s="$1" 'BEGIN { printf "%.0f", mb / s }'; }
t=$(median_of "${tunnel[@]}") s=$(median_of "${ssh[@]}") d=$(median_of "${direct[@]}")
speedup=$(ratio "$s" "$t")

printf '%-46s %8s %8s   %s\n' "$megabytes MB, one stream, median of $rounds" "seconds" "MB/s" "all runs (s)"
printf '%-46s %8s %8s   %s\n' "tunnel (0 frames lost, bytes checked)" "$t" "$(rate "$t")" "${tunnel[*]}"
printf '%-46s %8s %8s   %s\n' "ssh -L, chacha20-poly1305 (bytes checked)" "$s" "$(rate "$s")" "${ssh[*]}"
printf '%-46s %8s %8s   %s\n' "direct loopback TCP (ceiling)" "$d" "$(rate "$d")" "${direct[*]}"
printf '%-46s %8s %8s   %s\n' "tunnel at the default pace (one run)" "$paced" "$(rate "$paced")" ""
printf '%-46s %8s  %s\n' "tunnel throughput / ssh -L" "${speedup}x" \
  "$(awk -v x="$speedup" 'BEGIN { print (x >= 2) ? "ok (target 2x)" : "BELOW TARGET (2x)" }')"
awk -v x="$speedup" 'BEGIN { exit !(x >= 2) }'
