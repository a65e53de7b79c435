# Shared by the benchmark scripts, which source it after setting "here" (their directory)
# and, before timing, "work" (their scratch directory): finding the programs to time, the
# wall time of one run, medians of the rounds, ratios and verdicts.

# Sets tool and maker from the arguments, or builds both in ../build when either is missing.
#   locate_tools MAKER_TARGET [TALLYPROBE MAKER]
locate_tools() {
    local target=$1
    tool=${2:-$here/../build/tallyprobe}
    maker=${3:-$here/../build/bench/$target}
    if [ ! -x "$tool" ] || [ ! -x "$maker" ]; then
        cmake -S "$here/.." -B "$here/../build" >/dev/null
        cmake --build "$here/../build" --target tallyprobe "$target" >/dev/null
        tool=$here/../build/tallyprobe maker=$here/../build/bench/$target
    fi
}

# What every benchmark does first: the programs (as locate_tools), RUNS (default 7) as runs,
# /usr/bin/time for peak memory, and a scratch directory in work that goes at the exit.
#   start_bench MAKER_TARGET [TALLYPROBE MAKER]
start_bench() {
    locate_tools "$@"
    runs=${RUNS:-7}
    [ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (Debian package time)"; exit 1; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

seconds() {  # runs "$@" with output to /dev/null, prints its wall time in seconds
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))" | awk '{ printf "%.4f\n", $1 / 1e6 }'
}
median() { sort -n "$work/t_$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo "meets" || echo "MISSES"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
