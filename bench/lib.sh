# Shared pieces of the side-by-side comparisons (sourced by a folder's run.sh).

# The CPUs both sides of every comparison run on, as a taskset list: BENCH_CPUS when set,
# otherwise the last two CPUs of the machine, so that on an idle many-core machine neither side
# spreads wider than the other and a 2-core CI machine measures the same way. PEER_CPUS: the
# machine's other CPUs, for a peer that must not compete with the program (the same two when the
# machine has no others).
online_cpus() {
  python3 -c '
import sys
cpus = []
for part in open("/sys/devices/system/cpu/online").read().strip().split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print(" ".join(map(str, cpus)))'
}
if [ -z "${BENCH_CPUS:-}" ]; then
  BENCH_CPUS=$(online_cpus | tr ' ' '\n' | tail -2 | paste -sd, -)
fi
if [ -z "${PEER_CPUS:-}" ]; then
  PEER_CPUS=$(online_cpus | tr ' ' '\n' | grep -vxF -f <(tr ',' '\n' <<<"$BENCH_CPUS") |
    paste -sd, -)
  PEER_CPUS=${PEER_CPUS:-$BENCH_CPUS}
fi
export BENCH_CPUS PEER_CPUS

# pin_bench: this shell, and so every process it starts from here on, runs on BENCH_CPUS.
pin_bench() { taskset -pc "$BENCH_CPUS" $$ >/dev/null; }

# on_peer_cpus COMMAND...: runs COMMAND on PEER_CPUS.
on_peer_cpus() { taskset -c "$PEER_CPUS" "$@"; }

# The one-minute load average now.
load_now() { cut -d' ' -f1 /proc/loadavg; }

# Where a comparison ran, for its figures: "cpus 6,7, load 0.12-0.40".
conditions() { printf 'cpus %s, load %s-%s' "$BENCH_CPUS" "$1" "$2"; }

# The smallest of the numbers on standard input.
best() { sort -g | head -1; }

# ratio OURS THEIRS: OURS / THEIRS with two decimals.
ratio() { awk -v o="$1" -v r="$2" 'BEGIN { printf "%.2f", o / r }'; }

# verdict RATIO TARGET: "ok" when RATIO is at most TARGET.
verdict() { awk -v x="$1" -v t="$2" 'BEGIN { print (x <= t) ? "ok" : "SLOWER THAN TARGET" }'; }

# elapsed START END: the seconds between two `date +%s.%N` readings, four decimals.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

# The median of the numbers on standard input (the lower middle one of an even count).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# median_of NUMBERS...: the median of its arguments.
median_of() { printf '%s\n' "$@" | median; }

# interleaved ROUNDS PEER OURS: runs the commands PEER and OURS (functions or programs, no
# arguments) ROUNDS times each, alternating which goes first so that neither always runs right
# after the other, and CHECK after each round when the variable check names one. Their seconds
# go to the arrays peer_times and our_times, the load before and after to load_before and
# load_after.
interleaved() {
  local rounds=$1 peer=$2 ours=$3 round side start end
  peer_times=() our_times=()
  load_before=$(load_now)
  for round in $(seq "$rounds"); do
    for side in peer ours; do
      if [ $((round % 2)) -eq 0 ]; then side=$([ "$side" = peer ] && echo ours || echo peer); fi
      start=$(date +%s.%N)
      if [ "$side" = peer ]; then "$peer"; else "$ours"; fi
      end=$(date +%s.%N)
      if [ "$side" = peer ]; then
        peer_times+=("$(elapsed "$start" "$end")")
      else
        our_times+=("$(elapsed "$start" "$end")")
      fi
    done
    if [ -n "${check:-}" ]; then "$check"; fi
  done
  load_after=$(load_now)
}

# spread FORMAT NUMBERS...: "min-max" of the numbers, each printed with the printf FORMAT.
spread() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g |
    awk -v f="$format" 'NR == 1 { a = $1 } { b = $1 } END { printf f "-" f, a, b }'
}

# round_ratios: the ratio of each round, our_times[i] / peer_times[i].
round_ratios() {
  local i
  for i in "${!our_times[@]}"; do ratio "${our_times[$i]}" "${peer_times[$i]}"; echo; done
}

# judge_rounds LABEL OURS PEER TARGET: the rounds in our_times and peer_times (seconds, from
# interleaved) judged as the project's time over the peer's: each side's median and min-max, the
# ratio of the medians with the spread of the rounds' ratios, where it ran and the verdict on
# "ratio at most TARGET". The ratio goes to judged_ratio; fails on a miss or with fewer than five
# rounds.
judge_rounds() {
  local label=$1 ours=$2 peer=$3 target=$4 o r v
  o=$(median_of "${our_times[@]}")
  r=$(median_of "${peer_times[@]}")
  judged_ratio=$(ratio "$o" "$r")
  v=$(verdict "$judged_ratio" "$target")
  if [ "${#our_times[@]}" -lt 5 ] || [ "${#peer_times[@]}" -lt 5 ]; then
    v="TOO FEW ROUNDS"
  fi
  printf '%s  %s %.3f s (%s)  %s %.3f s (%s)  ratio %s (%s) (target <= %s) %s  [medians of %d rounds, %s]\n' \
    "$label" "$ours" "$o" "$(spread %.3f "${our_times[@]}")" "$peer" "$r" \
    "$(spread %.3f "${peer_times[@]}")" "$judged_ratio" "$(spread %.2f $(round_ratios))" "$target" "$v" "${#our_times[@]}" \
    "$(conditions "$load_before" "$load_after")"
  [ "$v" = ok ]
}

# google_benchmark OUT BINARY ARGS...: runs a Google Benchmark executable with its results as
# JSON in OUT; prints its output and fails when it fails.
google_benchmark() {
  local out=$1 bin=$2
  shift 2
  if ! "$bin" "$@" --benchmark_out="$out" --benchmark_out_format=json >"$out.log" 2>&1; then
    cat "$out.log"
    return 1
  fi
}

# bench_work_folder: $work, a new folder removed at exit, after the server whose pid the caller
# puts in $server has been ended.
bench_work_folder() {
  work=$(mktemp -d)
  server=
  trap bench_end_work EXIT
}
bench_end_work() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
