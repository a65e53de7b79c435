#!/usr/bin/env bash
# repair against rebuild on a version 1 file of 1,000,000 ids, side by side: rebuild writes a
# new file; repair copies the file into a new backup, then writes the same file over it in
# place (a fresh copy of the input before each run, outside the timing). Both sync what they
# write. The repaired file must come out byte for byte the same as the input, which the
# tests' writer laid out in id order. Then repair's peak memory at 4,000,000 dense ids and at
# 1,000,000 sparse ones.
#
#   bench/repair_bench.sh [TALLYPROBE MAKE_TREE_INPUT]   (or: cmake --build build --target bench_repair)
#
# RUNS (default 7) rounds, each running every contender once in turn; medians are reported,
# the ratio as the median of each round's ratio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
start_bench make_tree_input "$@"
mkdir "$work/large"
"$maker" 1000000 "$work/large"
large=$work/large/quota.tree
printf 'rebuild %s\nq\n' "$work/rebuilt" > "$work/rebuild.txt"
printf 'repair %s\nq\n' "$work/backup" > "$work/repair.txt"

run_rebuild() { "$tool" -r "$large" < "$work/rebuild.txt"; }
run_repair() { "$tool" "$work/open" < "$work/repair.txt"; }

names=(rebuild repair ratio)
for ((i = 0; i < runs; i++)); do
    rm -f "$work/rebuilt"
    rebuild_s=$(seconds run_rebuild)
    rm -f "$work/backup" && cp "$large" "$work/open" && sync
    repair_s=$(seconds run_repair)
    echo "$rebuild_s" >> "$work/t_rebuild"
    echo "$repair_s" >> "$work/t_repair"
    ratio "$repair_s" "$rebuild_s" >> "$work/t_ratio" && echo >> "$work/t_ratio"
    cmp -s "$large" "$work/open" || { echo "bench: the repaired file differs from the original"; exit 1; }
    cmp -s "$large" "$work/backup" || { echo "bench: the backup differs from the original"; exit 1; }
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median "$n"); done
rm -f "$work/backup" && cp "$large" "$work/open"
rss_repair=$(/usr/bin/time -v "$tool" "$work/open" < "$work/repair.txt" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { print $2 }')

# Repair's memory must not grow with the entries: one repair of 4,000,000 dense ids, and one
# of 1,000,000 sparse ones (random 32-bit ids, 1.1 million blocks).
peak_repair_of() {  # peak_repair_of IDS SHAPE: repair's peak resident memory in KiB
    local dir=$work/mem_$2
    mkdir "$dir"
    "$maker" "$1" "$dir" "$2"
    printf 'repair %s\nq\n' "$dir/backup" > "$dir/repair.txt"
    stdin_of=$dir/repair.txt peak_kib "$tool" "$dir/quota.tree"
    rm -rf "$dir"
}
rss_dense_4m=$(peak_repair_of 4000000 dense)
rss_sparse=$(peak_repair_of 1000000 sparse)

size_mib=$(( $(stat -c %s "$large") / 1048576 ))
echo "tallyprobe repair benchmark: 1,000,000 ids, version 1 ($size_mib MiB), median of $runs runs"
printf '  %-36s %8.3f s\n' "tallyprobe -r, rebuild" "${m[rebuild]}"
printf '  %-36s %8.3f s   %s x rebuild (the backup copied and synced, then the file written in place)\n' \
    "tallyprobe, repair" "${m[repair]}" "${m[ratio]}"
printf '  peak resident memory: repair %s KiB\n' "$rss_repair"
printf '  repair of 4,000,000 dense ids: peak memory %s KiB (%s)\n' "$rss_dense_4m" \
    "$(memory_verdict "$rss_dense_4m")"
printf '  repair of 1,000,000 sparse ids: peak memory %s KiB (%s)\n' "$rss_sparse" \
    "$(memory_verdict "$rss_sparse")"
