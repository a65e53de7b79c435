#!/usr/bin/env bash
# The commands that follow the tree, on a version 1 file of 1,000,000 ids: "dump" of the whole
# file and a script of 100,000 "find" commands, timed side by side with "cat FILE >/dev/null"
# reading the same file; "dump" as JSON Lines (-j), against the text; "dump" again on a file of 250,000 ids to show how it grows; "rebuild"
# of the large file into a new one (which must come out byte for byte the same); and the peak
# memory of "dump" and "rebuild" on the large file.
#
#   bench/tree_bench.sh [TALLYPROBE MAKE_TREE_INPUT]   (or: cmake --build build --target bench)
#
# RUNS (default 7) rounds, each running every contender once in turn; medians are reported.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
start_bench make_tree_input "$@"
mkdir "$work/large" "$work/small"
"$maker" 1000000 "$work/large"
"$maker" 250000 "$work/small"
large=$work/large/quota.tree small=$work/small/quota.tree
printf 'dump\nq\n' > "$work/dump.txt"
printf 'rebuild %s\nq\n' "$work/rebuilt" > "$work/rebuild.txt"

run_cat() { cat "$large"; }
run_dump() { "$tool" -r "$large" < "$work/dump.txt"; }
run_dump_json() { "$tool" -r -j -c dump "$large"; }
run_dump_small() { "$tool" -r "$small" < "$work/dump.txt"; }
run_find() { "$tool" -r "$large" < "$work/large/find.txt"; }
run_rebuild() { rm -f "$work/rebuilt"; "$tool" -r "$large" < "$work/rebuild.txt"; }

# Once before timing, so that every contender reads from the page cache.
run_cat >/dev/null
run_dump_small >/dev/null
names=(cat dump dump_json dump_small find rebuild)
for ((i = 0; i < runs; i++)); do
    seconds run_cat >> "$work/t_cat"
    seconds run_dump >> "$work/t_dump"
    seconds run_dump_json >> "$work/t_dump_json"
    seconds run_dump_small >> "$work/t_dump_small"
    seconds run_find >> "$work/t_find"
    seconds run_rebuild >> "$work/t_rebuild"
done
declare -A m
for n in "${names[@]}"; do m[$n]=$(median "$n"); done

peak_kib() {  # peak resident set of tallyprobe running the script $2 on the file $1
    /usr/bin/time -v "$tool" -r "$1" < "$2" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}
rss_dump=$(peak_kib "$large" "$work/dump.txt")
rss_find=$(peak_kib "$large" "$work/large/find.txt")
rm -f "$work/rebuilt"
rss_rebuild=$(peak_kib "$large" "$work/rebuild.txt")
cmp -s "$large" "$work/rebuilt" || { echo "bench: the rebuilt file differs from the original"; exit 1; }
lines=$(run_dump | wc -l)

size_mib=$(( $(stat -c %s "$large") / 1048576 ))
echo "tallyprobe tree benchmark: 1,000,000 ids, version 1 ($size_mib MiB), median of $runs runs"
printf '  %-36s %8.3f s\n' "cat FILE >/dev/null" "${m[cat]}"
r=$(ratio "${m[dump]}" "${m[cat]}")
printf '  %-36s %8.3f s   %s x cat (target <= 25: %s)\n' "tallyprobe -r, dump ($lines lines)" "${m[dump]}" "$r" "$(verdict "$r" 25)"
r=$(ratio "${m[dump_json]}" "${m[dump]}")
printf '  %-36s %8.3f s   %s x the text dump (target <= 3: %s)\n' "tallyprobe -r -j -c dump" "${m[dump_json]}" "$r" "$(verdict "$r" 3)"
r=$(ratio "${m[dump]}" "${m[dump_small]}")
printf '  %-36s %8.3f s   1,000,000 ids take %s x the time of 250,000 (linear: 4)\n' "dump of 250,000 ids" "${m[dump_small]}" "$r"
r=$(ratio "${m[find]}" "${m[cat]}")
printf '  %-36s %8.3f s   %s x cat, %.1f us per find\n' "tallyprobe -r, 100,000 find" "${m[find]}" "$r" "$(awk -v t="${m[find]}" 'BEGIN { print t * 10 }')"
r=$(ratio "${m[rebuild]}" "${m[cat]}")
printf '  %-36s %8.3f s   %s x cat, the new file synced to disk\n' "tallyprobe -r, rebuild" "${m[rebuild]}" "$r"
printf '  peak resident memory: dump %s KiB, 100,000 find %s KiB (target for dump <= 16384 KiB: %s)\n' \
    "$rss_dump" "$rss_find" "$(verdict "$rss_dump" 16384)"
printf '  peak resident memory: rebuild %s KiB (the positions of the entries, 12 bytes each, as the list grows)\n' "$rss_rebuild"
