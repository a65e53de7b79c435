#!/usr/bin/env bash
# check against the floor: the least a program can do to print the same text
# (bench/tree_floor.cpp), reading one block per pread, and reading 64 KiB at a time. On
# version 1 files of 1,000,000 dense ids (every third id) and of 1,000,000 sparse ones
# (random 32-bit ids, 1.1 million blocks), each in the page cache, with the peak resident
# memory of each; check through -t, on an ext4 image (4 KiB blocks) whose user quota inode
# holds the dense file, against check of the file that debugfs copies out of that inode; check
# on a 16 MiB file whose level 3 words all name one data block, against cat; and check on a
# sparse file of 2 TiB whose "Blocks" is the largest there is.
# Before any timing, each file must check clean and the floor's output must equal
# tallyprobe's byte for byte: the benchmark fails loudly when it does not.
#
#   bench/check_bench.sh [TALLYPROBE MAKE_TREE_INPUT TREE_FLOOR]   (or: cmake --build build --target bench_check)
#
# RUNS (default 9) rounds, each running the three side by side; every ratio is the median of
# the rounds' ratios, every time the median of the rounds' times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
RUNS=${RUNS:-9}
start_bench make_tree_input "${1:-}" "${2:-}"
locate_floor "${3:-}"
printf 'check\nq\n' > "$work/check.txt"

floor_check() { "$floor" check "$file"; }
floor_check_64k() { "$floor" check "$file" 65536; }
tool_check() { "$tool" -r "$file" < "$work/check.txt"; }
image_check() { "$tool" -r -t user "$image" < "$work/check.txt"; }
copied_check() { "$tool" -r "$copied" < "$work/check.txt"; }

declare -A mem seen blocks
imaged=
for shape in dense sparse; do
    mkdir "$work/$shape"
    "$maker" 1000000 "$work/$shape" "$shape"
    file=$work/$shape/quota.tree
    # The file must check clean, or the figures time the wrong thing.
    answer=$(tool_check)
    case "$answer" in
        *"0 faults, 0 warnings"*) ;;
        *) echo "bench: FAILED: check found something in the $shape file:" >&2; echo "$answer" | head >&2; exit 1 ;;
    esac
    must_match "$shape check" <(tool_check) <(floor_check)
    must_match "$shape check, 64 KiB reads" <(tool_check) <(floor_check_64k)
    seen[$shape]=$(echo "$answer" | grep '^> Seen' | sed 's/^> //')
    blocks[$shape]=$(( $(stat -c %s "$file") / 1024 ))

    cat "$file" >/dev/null  # into the page cache
    for ((round = 0; round < runs; round++)); do
        side_by_side "$shape" floor_check tool_check floor_check_64k
    done
    mem[${shape}_tool]=$(stdin_of=$work/check.txt peak_kib "$tool" -r "$file")
    mem[${shape}_floor]=$(peak_kib "$floor" check "$file")
    if [ "$shape" = dense ]; then
        image_holding "$file"
        if [ -n "$image" ]; then
            must_match_copy "dense check" <(image_check) <(copied_check)
            cat "$image" "$copied" >/dev/null
            for ((round = 0; round < runs; round++)); do
                side_by_side image copied_check image_check
            done
            mem[image]=$(stdin_of=$work/check.txt peak_kib "$tool" -r -t user "$image")
            mem[copied]=$(stdin_of=$work/check.txt peak_kib "$tool" -r "$copied")
            rm -f "$image" "$copied"
            imaged=yes
        fi
    fi
    rm -f "$file"
done

# A hostile file of 16 MiB whose level 3 words all name one data block, which holds none of
# their ids (16,316 level 3 blocks of 256 words each): check against cat reading it, and its
# peak memory, which must stay within 64 MiB.
mkdir "$work/flood"
"$maker" flood 16 "$work/flood"
file=$work/flood/quota.tree
cat_flood() { cat "$file"; }
flood_answer=$(tool_check)
case "$flood_answer" in
    *"words 0 to 255 of block 16383 name data block 67"*) ;;
    *) echo "bench: FAILED: check of the flood file does not fold its findings:" >&2; echo "$flood_answer" | tail -3 >&2; exit 1 ;;
esac
flood_totals=$(echo "$flood_answer" | grep -E '^[0-9]+ faults?, ')
cat "$file" >/dev/null
for ((round = 0; round < runs; round++)); do side_by_side flood cat_flood tool_check; done
mem[flood_tool]=$(stdin_of=$work/check.txt peak_kib "$tool" -r "$file")

# A sparse file of 2 TiB whose "Blocks" is the largest there is, its root naming the last
# block of the file and a block past its end, and a free block: check reads a handful of
# blocks, whatever "Blocks" says.
huge=$(huge_sparse_file)
huge_run=$(/usr/bin/time -f '%e s, %M KiB' "$tool" -r "$huge" < "$work/check.txt" 2>&1 >/dev/null)

echo "tallyprobe check benchmark: version 1 files in the page cache, median of $runs rounds"
echo "  (each ratio the median of the rounds' ratios, its programs run side by side)"
for shape in dense sparse; do
    echo "  1,000,000 $shape ids (${blocks[$shape]} blocks, $(( blocks[$shape] / 1024 )) MiB)"
    echo "    ${seen[$shape]}"
    table_head
    row check "$shape" 1 0 floor 1.3
    row check "$shape" 1 2 "floor, 64 KiB reads"
    printf '    peak memory: check %s KiB (floor %s); target %s\n' "${mem[${shape}_tool]}" \
        "${mem[${shape}_floor]}" "$(memory_verdict "${mem[${shape}_tool]}")"
done
echo "  16 MiB flood: every level 3 word names one data block that holds none of their ids"
echo "    $flood_totals"
table_head
row check flood 1 0 "cat FILE >/dev/null" 10
printf '    peak memory: check %s KiB; target <= 65536 KiB: %s\n' "${mem[flood_tool]}" \
    "$(verdict "${mem[flood_tool]}" 65536)"
if [ -n "$imaged" ]; then
    echo "  the dense file in the user quota inode of an ext4 image (4 KiB blocks)"
    table_head
    row "check through -t" image 1 0 "the copied-out file" 1.2
    printf '    peak memory: check through -t %s KiB (copied-out file %s)\n' "${mem[image]}" \
        "${mem[copied]}"
fi
echo "  2 TiB sparse file, Blocks 4294967295: $huge_run"
