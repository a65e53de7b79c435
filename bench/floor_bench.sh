#!/usr/bin/env bash
# dump, check and find against the best floor (bench/best_floor.c: the same dump and find text
# byte for byte, and a check that reads and validates every tree word and entry, through one
# 64 KiB window per level and one 1 MiB output buffer), and damaged files against clean ones.
# On version 1 files of DENSE (default 1,000,000) dense ids (every third id) and SPARSE
# (default 1,000,000) sparse ones, each in the page cache:
#   dump      against the floor's dump;            target 1.5x
#   check     against the floor's check;           target 1.5x
#   dump -j   against the text dump;               target 1.5x
#   find      100,000 finds in one -f script, against the floor's finds over mmap; target 2x
# then, on damaged copies of the dense files of DAMAGED ids (default "1000000 4000000"), made by
# bench/damage.py (a: a level 2 word redirected to a data block, c: random bytes over 1 % of
# the blocks, d: every used level 3 word names one data block):
#   check and dump   against the same command on the clean file;   target 2x
#   rebuild, repair  against the same command on the clean file;   target 3x
# and the peak resident memory of dump, check, rebuild and repair at BIG_DENSE (default
# 16,000,000) dense ids, BIG_SPARSE (default 4,000,000) sparse ids and on every damaged file;
# target 32 MiB. Before any timing, the floor's dump and find text must equal tallyprobe's byte
# for byte, and each clean file must check clean: the benchmark fails loudly otherwise. A
# target that is missed is reported (MISSES), not failed: the figures are what this measures.
#
#   bench/floor_bench.sh [TALLYPROBE MAKE_TREE_INPUT BEST_FLOOR]  (or: cmake --build build --target bench_floor)
#
# RUNS (default 7) rounds, each running the contenders side by side; every ratio is the median
# of the rounds' ratios, every time the median of the rounds' times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
RUNS=${RUNS:-7}
DENSE=${DENSE:-1000000} SPARSE=${SPARSE:-1000000}
DAMAGED=${DAMAGED-"1000000 4000000"}
BIG_DENSE=${BIG_DENSE:-16000000} BIG_SPARSE=${BIG_SPARSE:-4000000}
start_bench make_tree_input "${1:-}" "${2:-}"
best=${3:-$here/../build/bench/best_floor}
if [ ! -x "$best" ]; then
    cmake -S "$here/.." -B "$here/../build" >/dev/null
    cmake --build "$here/../build" --target best_floor >/dev/null
    best=$here/../build/bench/best_floor
fi
printf 'dump\n' > "$work/dump.txt"
printf 'check\n' > "$work/check.txt"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The contenders; $file and $dir are set by the loops below.
best_dump() { "$best" dump "$file"; }
best_check() { "$best" check "$file"; }
best_find() { "$best" find "$file" mmap < "$dir/find.txt"; }
tool_dump() { "$tool" -r -f "$work/dump.txt" "$file"; }
tool_dump_json() { "$tool" -r -j -f "$work/dump.txt" "$file"; }
tool_check() { "$tool" -r -f "$work/check.txt" "$file"; }
tool_find() { "$tool" -r -f "$dir/find.txt" "$file"; }
clean_dump() { "$tool" -r -f "$work/dump.txt" "$clean"; }
clean_check() { "$tool" -r -f "$work/check.txt" "$clean"; }
# rebuild and repair write: each run gets a fresh copy (repair) and a fresh path (both).
tool_rebuild() { rm -f "$work/new"; "$tool" -r -c "rebuild $work/new" "$file" || true; }
clean_rebuild() { rm -f "$work/new"; "$tool" -r -c "rebuild $work/new" "$clean" || true; }
tool_repair() { rm -f "$work/bak"; cp "$file" "$work/rw"; "$tool" -c "repair $work/bak" "$work/rw" || true; }
clean_repair() { rm -f "$work/bak"; cp "$clean" "$work/rw"; "$tool" -c "repair $work/bak" "$work/rw" || true; }
# The copy that repair times includes, so the clean run pays for it too.

must_check_clean() {
    case "$(tool_check)" in
        *"0 faults, 0 warnings"*) ;;
        *) echo "bench: FAILED: check found something in $file" >&2; exit 1 ;;
    esac
}

declare -A mem
table_head
for shape in dense sparse; do
    dir=$work/$shape; mkdir "$dir"
    n=$DENSE; [ "$shape" = sparse ] && n=$SPARSE
    "$maker" "$n" "$dir" "$shape" >/dev/null
    file=$dir/quota.tree
    must_check_clean
    must_match "$shape dump" <(tool_dump) <(best_dump)
    must_match "$shape find" <(tool_find) <(best_find)
    cat "$file" >/dev/null
    for ((round = 0; round < runs; round++)); do
        side_by_side "${shape}_dump" best_dump tool_dump tool_dump_json
        side_by_side "${shape}_check" best_check tool_check
        side_by_side "${shape}_find" best_find tool_find
    done
    row "$shape dump" "${shape}_dump" 1 0 "best floor" 1.5
    row "$shape check" "${shape}_check" 1 0 "best floor" 1.5
    row "$shape dump -j" "${shape}_dump" 2 1 "text dump" 1.5
    row "$shape 100,000 finds" "${shape}_find" 1 0 "best floor, mmap" 2
    rm -f "$file"
done

for n in $DAMAGED; do
    dir=$work/damaged_$n; mkdir "$dir"
    "$maker" "$n" "$dir" dense >/dev/null
    clean=$dir/quota.tree
    for mode in a c d; do
        file=$dir/damaged_$mode
        python3 "$here/damage.py" "$mode" "$clean" "$file" 2>/dev/null
        cat "$clean" "$file" >/dev/null
        name=d${n}_$mode
        for ((round = 0; round < runs; round++)); do
            side_by_side "${name}_check" clean_check tool_check
            side_by_side "${name}_dump" clean_dump tool_dump
            side_by_side "${name}_rebuild" clean_rebuild tool_rebuild
            side_by_side "${name}_repair" clean_repair tool_repair
        done
        row "$n ($mode) check" "${name}_check" 1 0 "the clean file" 2
        row "$n ($mode) dump" "${name}_dump" 1 0 "the clean file" 2
        row "$n ($mode) rebuild" "${name}_rebuild" 1 0 "the clean file" 3
        row "$n ($mode) repair" "${name}_repair" 1 0 "the clean file" 3
        for what in dump check; do
            mem["$n ($mode) $what"]=$(stdin_of=$work/$what.txt peak_kib "$tool" -r "$file")
        done
        rm -f "$work/new"; mem["$n ($mode) rebuild"]=$(peak_kib "$tool" -r -c "rebuild $work/new" "$file" || true)
        rm -f "$work/bak"; cp "$file" "$work/rw"
        mem["$n ($mode) repair"]=$(peak_kib "$tool" -c "repair $work/bak" "$work/rw" || true)
        rm -f "$file"
    done
    rm -f "$clean" "$work/new" "$work/rw" "$work/bak"
done

for shape in dense sparse; do
    n=$BIG_DENSE; [ "$shape" = sparse ] && n=$BIG_SPARSE
    dir=$work/big_$shape; mkdir "$dir"
    "$maker" "$n" "$dir" "$shape" >/dev/null
    file=$dir/quota.tree
    for what in dump check; do
        mem["$n $shape $what"]=$(stdin_of=$work/$what.txt peak_kib "$tool" -r "$file")
    done
    rm -f "$work/new"; mem["$n $shape rebuild"]=$(peak_kib "$tool" -r -c "rebuild $work/new" "$file")
    rm -f "$work/new" "$work/bak"; cp "$file" "$work/rw"
    mem["$n $shape repair"]=$(peak_kib "$tool" -c "repair $work/bak" "$work/rw")
    rm -rf "$dir" "$work/rw" "$work/bak"
done

echo "peak resident memory:"
for key in $(printf '%s\n' "${!mem[@]}" | sort -V | tr ' ' '|'); do
    k=${key//|/ }
    printf '    %-32s %8s KiB   %s\n' "$k" "${mem[$k]}" "$(memory_verdict "${mem[$k]}")"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
