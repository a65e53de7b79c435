#!/usr/bin/env bash
# map against check, which it builds on: the same walk, and a cell a block drawn from what check
# decided. On the version 1 files of 1,000,000 dense ids and of 1,000,000 sparse ones (those of
# check_bench.sh), in the page cache: the text map and the SVG file against check, side by
# side, with the peak resident memory of each, which must stay within 32 MiB; then the 16 MiB
# flood (every level 3 word names one data block) and a sparse file of 2 TiB whose "Blocks" is
# the largest there is, for which the map must fold to a few lines.
# Before any timing, each file must check clean, and its map must draw every block once.
#
#   bench/map_bench.sh [TALLYPROBE MAKE_TREE_INPUT]   (or: cmake --build build --target bench_map)
#
# RUNS (default 9) rounds, each running the three side by side; every ratio is the median of the
# rounds' ratios, every time the median of the rounds' times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
RUNS=${RUNS:-9}
start_bench make_tree_input "${1:-}" "${2:-}"
printf 'check\nq\n' > "$work/check.txt"
printf 'map\nq\n' > "$work/map.txt"

tool_check() { "$tool" -r "$file" < "$work/check.txt"; }
tool_map() { "$tool" -r "$file" < "$work/map.txt"; }
tool_svg() { rm -f "$work/map.svg"; "$tool" -r -c "map $work/map.svg" "$file"; }

# The runs under -j must cover blocks 0 to the last, each once, in order.
must_cover() {
    local last=$1
    "$tool" -r -j -c map "$file" | awk -v last="$last" -F'[:,]' '
        BEGIN { next_block = 0 }
        /"type":"run"/ { first = $6; end = $8; if (first != next_block) { bad = 1 } next_block = end + 1 }
        END { if (bad || next_block != last + 1) { print "bench: FAILED: the runs do not cover every block" > "/dev/stderr"; exit 1 } }'
}

declare -A mem lines blocks svg_size
for shape in dense sparse; do
    mkdir "$work/$shape"
    "$maker" 1000000 "$work/$shape" "$shape"
    file=$work/$shape/quota.tree
    case "$(tool_check)" in
        *"0 faults, 0 warnings"*) ;;
        *) echo "bench: FAILED: check found something in the $shape file" >&2; exit 1 ;;
    esac
    blocks[$shape]=$(( $(stat -c %s "$file") / 1024 ))
    must_cover $(( blocks[$shape] - 1 ))
    lines[$shape]=$(tool_map | wc -l)
    tool_svg >/dev/null
    svg_size[$shape]=$(( $(stat -c %s "$work/map.svg") / 1024 ))
    cat "$file" >/dev/null  # into the page cache
    for ((round = 0; round < runs; round++)); do
        side_by_side "$shape" tool_check tool_map tool_svg
    done
    mem[${shape}_check]=$(stdin_of=$work/check.txt peak_kib "$tool" -r "$file")
    mem[${shape}_map]=$(stdin_of=$work/map.txt peak_kib "$tool" -r "$file")
    rm -f "$work/map.svg"
    mem[${shape}_svg]=$(peak_kib "$tool" -r -c "map $work/map.svg" "$file")
    rm -f "$file" "$work/map.svg"
done

mkdir "$work/flood"
"$maker" flood 16 "$work/flood"
file=$work/flood/quota.tree
flood_map=$(tool_map)
case "$flood_map" in
    *"each with a fault"*) ;;
    *) echo "bench: FAILED: the flood's map does not fold its faults:" >&2; echo "$flood_map" | head >&2; exit 1 ;;
esac
cat "$file" >/dev/null
for ((round = 0; round < runs; round++)); do side_by_side flood tool_check tool_map; done
mem[flood_map]=$(stdin_of=$work/map.txt peak_kib "$tool" -r "$file")

file=$(huge_sparse_file)
huge_run=$(/usr/bin/time -f '%e s, %M KiB' "$tool" -r "$file" < "$work/map.txt" 2>&1 >/dev/null)
huge_lines=$(tool_map | wc -l)

echo "tallyprobe map benchmark: version 1 files in the page cache, median of $runs rounds"
echo "  (each ratio the median of the rounds' ratios, its programs run side by side)"
for shape in dense sparse; do
    echo "  1,000,000 $shape ids (${blocks[$shape]} blocks): the map is ${lines[$shape]} lines, the SVG file ${svg_size[$shape]} KiB"
    table_head
    row map "$shape" 1 0 check 1.1
    row "map FILE.svg" "$shape" 2 0 check
    printf '    peak memory: check %s KiB, map %s KiB, map FILE.svg %s KiB; map %s\n' \
        "${mem[${shape}_check]}" "${mem[${shape}_map]}" "${mem[${shape}_svg]}" \
        "$(memory_verdict "${mem[${shape}_map]}")"
done
echo "  16 MiB flood: every level 3 word names one data block that holds none of their ids"
table_head
row map flood 1 0 check 1.1
printf '    peak memory: map %s KiB; %s\n' "${mem[flood_map]}" "$(memory_verdict "${mem[flood_map]}")"
echo "  2 TiB sparse file, Blocks 4294967295: map $huge_run, $huge_lines lines"
