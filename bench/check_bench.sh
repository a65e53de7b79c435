#!/usr/bin/env bash
# check on a version 1 file of 1,000,000 ids, timed side by side with "cat FILE >/dev/null"
# reading the same file; check again on files of 250,000 and 500,000 ids to show how it
# grows; and the peak memory of check on the large file.
#
#   bench/check_bench.sh [TALLYPROBE MAKE_TREE_INPUT]   (or: cmake --build build --target bench_check)
#
# RUNS (default 7) rounds, each running every contender once in turn; medians are reported.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
start_bench make_tree_input "$@"
mkdir "$work/large" "$work/medium" "$work/small"
"$maker" 1000000 "$work/large"
"$maker" 500000 "$work/medium"
"$maker" 250000 "$work/small"
large=$work/large/quota.tree
printf 'check\nq\n' > "$work/check.txt"

run_cat() { cat "$large"; }
run_check() { "$tool" -r "$work/$1/quota.tree" < "$work/check.txt"; }
run_check_large() { run_check large; }
run_check_medium() { run_check medium; }
run_check_small() { run_check small; }

# Once before timing, so that every contender reads from the page cache; and the file must
# check clean, or the figures time the wrong thing.
run_cat >/dev/null
answer=$(run_check_large)
case "$answer" in
    *"0 faults, 0 warnings"*) ;;
    *) echo "bench: check found something in the benchmark's file:"; echo "$answer" | head; exit 1 ;;
esac
run_check_medium >/dev/null
run_check_small >/dev/null
names=(cat check_large check_medium check_small)
for ((i = 0; i < runs; i++)); do
    for n in "${names[@]}"; do seconds "run_$n" >> "$work/t_$n"; done
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median "$n"); done

peak_kib() {  # peak resident set of check on the file of $1
    /usr/bin/time -v "$tool" -r "$work/$1/quota.tree" < "$work/check.txt" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}
rss_large=$(peak_kib large)
rss_small=$(peak_kib small)

# A sparse file of 2 TiB whose "Blocks" is the largest there is, its root naming the last
# block of the file and a block past its end, and a free block: check reads a handful of
# blocks, whatever "Blocks" says.
mkdir "$work/sparse"
sparse=$work/sparse/quota.tree
truncate -s 2T "$sparse"
printf 'wl 0 0 0xd9c01f11\nwl 0 4 1\nwl 0 20 0xffffffff\nwl 0 24 5\nwl 1 0 0x7fffffff\nwl 1 4 3000000000\n' |
    "$tool" "$sparse" >/dev/null
sparse_run=$(/usr/bin/time -f '%e s, %M KiB' "$tool" -r "$sparse" < "$work/check.txt" 2>&1 >/dev/null)

size_mib=$(( $(stat -c %s "$large") / 1048576 ))
echo "tallyprobe check benchmark: 1,000,000 ids, version 1 ($size_mib MiB), median of $runs runs"
echo "  $(echo "$answer" | grep '^> Seen' | sed 's/^> //')"
printf '  %-36s %8.3f s\n' "cat FILE >/dev/null" "${m[cat]}"
r=$(ratio "${m[check_large]}" "${m[cat]}")
printf '  %-36s %8.3f s   %s x cat (target <= 10: %s)\n' "tallyprobe -r, check" "${m[check_large]}" "$r" "$(verdict "$r" 10)"
for n in medium small; do
    ids=$([ $n = medium ] && echo 500,000 || echo 250,000)
    r=$(ratio "${m[check_large]}" "${m[check_$n]}")
    linear=$([ $n = medium ] && echo 2 || echo 4)
    printf '  %-36s %8.3f s   1,000,000 ids take %s x its time (linear: %s)\n' "check of $ids ids" "${m[check_$n]}" "$r" "$linear"
done
printf '  peak resident memory: %s KiB (1,000,000 ids), %s KiB (250,000 ids) (target <= 32768 KiB: %s)\n' \
    "$rss_large" "$rss_small" "$(verdict "$rss_large" 32768)"
echo "  2 TiB sparse file, Blocks 4294967295: $sparse_run"
