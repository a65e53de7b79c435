#!/usr/bin/env bash
# The commands that follow the tree, on a version 1 file of 1,000,000 ids: "dump" of the whole
# file and a script of 100,000 "find" commands, timed side by side with "cat FILE >/dev/null"
# reading the same file; "dump" again on a file of 250,000 ids to show how it grows; and the
# peak memory of "dump" on the large file.
#
#   bench/tree_bench.sh [TALLYPROBE MAKE_TREE_INPUT]   (or: cmake --build build --target bench)
#
# RUNS (default 7) rounds, each running every contender once in turn; medians are reported.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
locate_tools make_tree_input "$@"
runs=${RUNS:-7}
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (Debian package time)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/large" "$work/small"
"$maker" 1000000 "$work/large"
"$maker" 250000 "$work/small"
large=$work/large/quota.tree small=$work/small/quota.tree
printf 'dump\nq\n' > "$work/dump.txt"

run_cat() { cat "$large"; }
run_dump() { "$tool" -r "$large" < "$work/dump.txt"; }
run_dump_small() { "$tool" -r "$small" < "$work/dump.txt"; }
run_find() { "$tool" -r "$large" < "$work/large/find.txt"; }

# Once before timing, so that every contender reads from the page cache.
run_cat >/dev/null
run_dump_small >/dev/null
names=(cat dump dump_small find)
for ((i = 0; i < runs; i++)); do
    seconds run_cat >> "$work/t_cat"
    seconds run_dump >> "$work/t_dump"
    seconds run_dump_small >> "$work/t_dump_small"
    seconds run_find >> "$work/t_find"
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median "$n"); done

peak_kib() {  # peak resident set of tallyprobe running the script $2 on the file $1
    /usr/bin/time -v "$tool" -r "$1" < "$2" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}
rss_dump=$(peak_kib "$large" "$work/dump.txt")
rss_find=$(peak_kib "$large" "$work/large/find.txt")
lines=$(run_dump | wc -l)


size_mib=$(( $(stat -c %s "$large") / 1048576 ))
echo "tallyprobe tree benchmark: 1,000,000 ids, version 1 ($size_mib MiB), median of $runs runs"
printf '  %-36s %8.3f s\n' "cat FILE >/dev/null" "${m[cat]}"
r=$(ratio "${m[dump]}" "${m[cat]}")
printf '  %-36s %8.3f s   %s x cat (target <= 25: %s)\n' "tallyprobe -r, dump ($lines lines)" "${m[dump]}" "$r" "$(verdict "$r" 25)"
r=$(ratio "${m[dump]}" "${m[dump_small]}")
printf '  %-36s %8.3f s   1,000,000 ids take %s x the time of 250,000 (linear: 4)\n' "dump of 250,000 ids" "${m[dump_small]}" "$r"
r=$(ratio "${m[find]}" "${m[cat]}")
printf '  %-36s %8.3f s   %s x cat, %.1f us per find\n' "tallyprobe -r, 100,000 find" "${m[find]}" "$r" "$(awk -v t="${m[find]}" 'BEGIN { print t * 10 }')"
printf '  peak resident memory: dump %s KiB, 100,000 find %s KiB (target for dump <= 16384 KiB: %s)\n' \
    "$rss_dump" "$rss_find" "$(verdict "$rss_dump" 16384)"
