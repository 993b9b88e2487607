#!/usr/bin/env bash
# One stream of 500 MB over loopback: through the tunnel (to a responder that plays the
# appliance), and through `ssh -L` to an sshd that this script starts on loopback with keys of
# its own, cipher chacha20-poly1305. Both runs use the same sender and the same sink, which
# checks every byte; the clock runs from the first write to the last byte at the sink. The near
# end of both sides (the sender, ssh or the tunnel) runs on the bench's two CPUs and the far end
# on the others; rounds alternate which side goes first and medians are compared. Direct loopback TCP is printed as the ceiling.
# Targets: the tunnel moves at least twice what ssh -L does and at least half of what one CPU
# seals with the same AEAD on 1200-byte frames (`openssl speed -evp chacha20-poly1305`), and
# loses nothing.
# The uplink's pace is the program's setting ORVIK_TUNNEL_UPLINK_RATE (bytes a second). Its
# default (100 MB/s) keeps the uplink below what a slower appliance takes, so it caps a 500 MB
# stream at about 5 s: that is printed as measured, and the judged rounds raise the pace through
# the same setting (TUNNEL_BENCH_RATE, by default 0: no limit; the bench's responder keeps up
# with any rate), to judge the data path itself. The output names the rate of each row.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
# The far end of both paths (sshd and the sink behind it; the appliance's responder and its
# sinks) is another machine in use, so it runs on the machine's other CPUs, as the peers of the
# other comparisons do: the bench's two CPUs hold the side being measured, the sender and
# `ssh` or the tunnel. FAR_CPUS overrides that (FAR_CPUS=$BENCH_CPUS puts everything on the two).
FAR_CPUS=${FAR_CPUS:-$PEER_CPUS}
export FAR_CPUS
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
taskset -c "$FAR_CPUS" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_listening "$ssh_port" || { echo "sshd did not start"; cat "$work/sshd.log"; exit 1; }
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/host.pub")" >"$work/known_hosts"

forward_port=$(free_port)
sink_port=$(free_port)
taskset -c "$BENCH_CPUS" ssh -v -N -p "$ssh_port" -i "$work/client" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
  -o Ciphers=chacha20-poly1305@openssh.com -o Compression=no -o ExitOnForwardFailure=yes \
  -L "127.0.0.1:$forward_port:127.0.0.1:$sink_port" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" &
pids+=($!)
wait_listening "$forward_port" || { echo "ssh -L did not start"; cat "$work/ssh.log"; exit 1; }

# The cipher the connection really uses, from the client's log.
grep -q 'cipher: chacha20-poly1305@openssh.com' "$work/ssh.log" ||
  { echo "ssh did not agree on chacha20-poly1305"; cat "$work/ssh.log"; exit 1; }

pin_bench
judged_rate=${TUNNEL_BENCH_RATE:-0}
paced_rate=$("$bin" pace)
tunnel_at() { ORVIK_TUNNEL_UPLINK_RATE=$1 "$bin" tunnel || { echo "the tunnel run failed" >&2; exit 1; }; }
forward() { "$bin" forward "$forward_port" "$sink_port" || { echo "the ssh -L run failed" >&2; exit 1; }; }
rate_text() { if [ "$1" = 0 ]; then echo "no limit"; else awk -v r="$1" 'BEGIN { printf "%g MB/s", r / 1e6 }'; fi; }

# The tunnel (judged pace) and ssh -L alternate which goes first; the direct ceiling follows.
our_times=() peer_times=() direct=()
load_before=$(load_now)
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    our_times+=("$(tunnel_at "$judged_rate")")
    peer_times+=("$(forward)")
  else
    peer_times+=("$(forward)")
    our_times+=("$(tunnel_at "$judged_rate")")
  fi
  direct+=("$("$bin" direct)") || { echo "the direct run failed"; exit 1; }
done
load_after=$(load_now)
tunnel=("${our_times[@]}") ssh=("${peer_times[@]}")

# The program's default pace, as measured.
paced=()
paced_load_before=$(load_now)
for _ in $(seq "$rounds"); do paced+=("$(tunnel_at "$paced_rate")"); done
paced_load_after=$(load_now)

# One CPU's AEAD rate on 1200-byte frames, bytes a second.
aead=$(taskset -c "${BENCH_CPUS%%,*}" openssl speed -evp chacha20-poly1305 -bytes 1200 -seconds 2 -mr 2>/dev/null |
  awk -F: '/^\+F:/ { print $NF }')

rate() { awk -v mb="$megabytes" -v s="$1" 'BEGIN { printf "%.0f", mb / s }'; }
t=$(median_of "${tunnel[@]}") s=$(median_of "${ssh[@]}") d=$(median_of "${direct[@]}")
p=$(median_of "${paced[@]}")
speedup=$(ratio "$s" "$t")
share=$(awk -v mb="$megabytes" -v s="$t" -v a="$aead" 'BEGIN { printf "%.2f", mb * 1e6 / s / a }')

printf '%-58s %8s %8s   %s\n' "$megabytes MB, one stream, medians of $rounds rounds" "seconds" "MB/s" "min-max (s)"
printf '%-58s %8s %8s   %s\n' "tunnel, uplink pace $(rate_text "$judged_rate") (0 lost, checked)" "$t" "$(rate "$t")" "$(spread %.3f "${tunnel[@]}")"
printf '%-58s %8s %8s   %s\n' "ssh -L, chacha20-poly1305 (bytes checked)" "$s" "$(rate "$s")" "$(spread %.3f "${ssh[@]}")"
printf '%-58s %8s %8s   %s\n' "direct loopback TCP (ceiling)" "$d" "$(rate "$d")" "$(spread %.3f "${direct[@]}")"
printf '%-58s %8s %8s   %s\n' "tunnel, the program's default pace $(rate_text "$paced_rate") (as measured)" "$p" "$(rate "$p")" "$(spread %.3f "${paced[@]}")"
printf '%-58s %8s %8s\n' "one CPU's chacha20-poly1305 on 1200-byte frames (openssl)" "" "$(awk -v a="$aead" 'BEGIN { printf "%.0f", a / 1e6 }')"
printf '[cpus %s, far end on %s; judged rounds load %s-%s, default-pace rounds load %s-%s; the judged pace is the setting ORVIK_TUNNEL_UPLINK_RATE=%s, from TUNNEL_BENCH_RATE]\n' \
  "$BENCH_CPUS" "$FAR_CPUS" "$load_before" "$load_after" "$paced_load_before" "$paced_load_after" "$judged_rate"
status=0
printf '%-58s %8s  %s\n' "tunnel throughput / ssh -L at $(rate_text "$judged_rate")" "${speedup}x" \
  "$(awk -v x="$speedup" 'BEGIN { print (x >= 2) ? "ok (target >= 2x)" : "BELOW TARGET (>= 2x)" }') rounds $(spread %.2fx $(for i in "${!tunnel[@]}"; do ratio "${ssh[$i]}" "${tunnel[$i]}"; echo; done))"
awk -v x="$speedup" 'BEGIN { exit !(x >= 2) }' || status=1
printf '%-58s %8s  %s\n' "tunnel throughput / one CPU's AEAD at $(rate_text "$judged_rate")" "$share" \
  "$(awk -v x="$share" 'BEGIN { print (x >= 0.5) ? "ok (target >= 0.5)" : "BELOW TARGET (>= 0.5)" }')"
awk -v x="$share" 'BEGIN { exit !(x >= 0.5) }' || status=1
exit $status
