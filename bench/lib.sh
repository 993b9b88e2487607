# Shared pieces of the side-by-side comparisons (sourced by a folder's run.sh).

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
# go to the arrays peer_times and our_times.
interleaved() {
  local rounds=$1 peer=$2 ours=$3 round side start end
  peer_times=() our_times=()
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
