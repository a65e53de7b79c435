#!/usr/bin/env bash
# Dump throughput: tallyprobe -r over scripts that show every block of a 64 MiB file, timed
# side by side with hexdump printing the same 256 words a line, plus bulk input through a
# pipe against the same input from a file, and tallyprobe's peak memory at two file sizes.
#
#   bench/bench.sh [TALLYPROBE MAKE_BENCH_INPUT]   (or: cmake --build build --target bench)
#
# RUNS (default 7) rounds, each running every contender once in turn; medians are reported.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
command -v hexdump >/dev/null || { echo "bench: hexdump is missing (Debian package bsdextrautils)"; exit 1; }
start_bench make_bench_input "$@"
mkdir "$work/16" "$work/64"
"$maker" 64 "$work/64"
"$maker" 16 "$work/16"
file=$work/64/quota.bin

run_hexdump() { hexdump -v -e '256/4 "%08x " "\n"' "$file"; }
run_script() { "$tool" -r "$file" < "$work/64/$1.txt"; }
run_ptb_pipe() { cat "$work/64/ptb.txt" | "$tool" -r "$file"; }

names=(hexdump ptb pdq0 pdq1 ptb_pipe)
for ((i = 0; i < runs; i++)); do
    seconds run_hexdump >> "$work/t_hexdump"
    seconds run_script ptb >> "$work/t_ptb"
    seconds run_script pdq0 >> "$work/t_pdq0"
    seconds run_script pdq1 >> "$work/t_pdq1"
    seconds run_ptb_pipe >> "$work/t_ptb_pipe"
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median "$n"); done

peak_kib() {  # peak resident set of tallyprobe dumping every block of the file in $1
    /usr/bin/time -v "$tool" -r "$work/$1/quota.bin" < "$work/$1/ptb.txt" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}
rss16=$(peak_kib 16)
rss64=$(peak_kib 64)

echo "tallyprobe dump benchmark: 64 MiB of pseudo-random blocks ($((64 * 1024)) blocks), median of $runs runs"
printf '  %-34s %8.3f s\n' "hexdump -v -e '256/4 \"%08x \" \"\\n\"'" "${m[hexdump]}"
for c in ptb pdq0 pdq1; do
    r=$(ratio "${m[$c]}" "${m[hexdump]}")
    printf '  %-34s %8.3f s   %s x hexdump (target <= 0.10: %s)\n' "tallyprobe -r, $c every block" "${m[$c]}" "$r" "$(verdict "$r" 0.10)"
done
r=$(ratio "${m[ptb_pipe]}" "${m[ptb]}")
printf '  %-34s %8.3f s   %s x from a file (target <= 1.10: %s)\n' "ptb script through a pipe" "${m[ptb_pipe]}" "$r" "$(verdict "$r" 1.10)"
printf '  peak resident memory: %s KiB (16 MiB file), %s KiB (64 MiB file) (target <= 8192 KiB: %s)\n' \
    "$rss16" "$rss64" "$(verdict "$(( rss16 > rss64 ? rss16 : rss64 ))" 8192)"
