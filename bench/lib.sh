# Shared pieces of the side-by-side comparisons (sourced by a folder's run.sh).

# The smallest of the numbers on standard input.
best() { sort -g | head -1; }

# The median of the numbers on standard input (the lower middle one of an even count).
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ratio OURS THEIRS: OURS / THEIRS with two decimals.
ratio() { awk -v o="$1" -v r="$2" 'BEGIN { printf "%.2f", o / r }'; }

# verdict RATIO TARGET: "ok" when RATIO is at most TARGET.
verdict() { awk -v x="$1" -v t="$2" 'BEGIN { print (x <= t) ? "ok" : "SLOWER THAN TARGET" }'; }

# elapsed START END: the seconds between two `date +%s.%N` readings, four decimals.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

# The median of the numbers on standard input (the lower middle one of an even count).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
