#!/usr/bin/env bash
# The commands that follow the tree, against the floor: the least a program can do to print
# the same text (bench/tree_floor.cpp). On version 1 files of 1,000,000 dense ids (every third
# id) and of 1,000,000 sparse ones (random 32-bit ids, 1.1 million blocks), each in the page
# cache:
#   dump      against the floor reading one block per pread, and reading 64 KiB at a time;
#   dump -j   the same entries as JSON Lines, against the text dump;
#   find      a script of 100,000 finds in one session, against a loop that makes the same
#             reads and writes;
#   rebuild   into a new file, against copying the file and syncing the copy (cp + fsync),
#             on the scratch directory's file system and, where there is one, on tmpfs;
# and the peak resident memory of each, and of a rebuild of 4,000,000 dense ids. Then dump
# through -t, on an ext4 image (4 KiB blocks) whose user quota inode holds the dense file,
# against dump of the file that debugfs copies out of that inode. Before any
# timing, the floor's output must equal tallyprobe's byte for byte, and the rebuilt file the
# original: the benchmark fails loudly when either does not.
#
#   bench/tree_bench.sh [TALLYPROBE MAKE_TREE_INPUT TREE_FLOOR]   (or: cmake --build build --target bench)
#
# RUNS (default 9) rounds, each running the contenders of a ratio side by side; every ratio
# is the median of the rounds' ratios, every time the median of the rounds' times. The
# scratch directory is made by mktemp (set TMPDIR to choose its file system).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
RUNS=${RUNS:-9}
start_bench make_tree_input "${1:-}" "${2:-}"
locate_floor "${3:-}"
shm=
if [ -d /dev/shm ] && [ "$(stat -f -c %T /dev/shm)" = tmpfs ] && [ -w /dev/shm ]; then
    shm=$(mktemp -d /dev/shm/tallyprobe-bench.XXXXXX)
fi
trap 'rm -rf "$work" ${shm:+"$shm"}' EXIT
scratch_fs=$(stat -f -c %T "$work")
printf 'dump\nq\n' > "$work/dump.txt"

# The contenders for the file of one shape; $file, $dir and $out are set by measure.
floor_dump() { "$floor" dump "$file"; }
floor_dump_64k() { "$floor" dump "$file" 65536; }
tool_dump() { "$tool" -r "$file" < "$work/dump.txt"; }
tool_dump_json() { "$tool" -r -j -c dump "$file"; }
floor_find() { "$floor" find "$file" < "$dir/find.txt"; }
tool_find() { "$tool" -r "$file" < "$dir/find.txt"; }
copy_sync() { "$floor" copy "$file" "$out/copy"; }
tool_rebuild() { "$tool" -r "$file" < "$out/rebuild.txt"; }

# dump through -t against dump of the copied-out file; $image and $copied are set by
# image_holding.
image_dump() { "$tool" -r -t user "$image" < "$work/dump.txt"; }
copied_dump() { "$tool" -r "$copied" < "$work/dump.txt"; }
measure_image() {
    image_holding "$1"
    [ -n "$image" ] || return 0
    must_match_copy "dense dump" <(image_dump) <(copied_dump)
    cat "$image" "$copied" >/dev/null  # into the page cache
    local round
    for ((round = 0; round < runs; round++)); do side_by_side image_dump copied_dump image_dump; done
    mem[image_dump]=$(stdin_of=$work/dump.txt peak_kib "$tool" -r -t user "$image")
    mem[copied_dump]=$(stdin_of=$work/dump.txt peak_kib "$tool" -r "$copied")
    rm -f "$image" "$copied"
    imaged=yes
}

# The figures of one shape, in the variables named after it.
measure() {
    local shape=$1
    dir=$work/$shape file=$work/$shape/quota.tree
    must_match "$shape dump" <(tool_dump) <(floor_dump)
    must_match "$shape dump, 64 KiB reads" <(tool_dump) <(floor_dump_64k)
    must_match "$shape find" <(tool_find) <(floor_find)
    local -a outs=("$dir") kinds=(disk)
    [ -n "$shm" ] && outs+=("$shm") kinds+=(tmpfs)
    local i
    for ((i = 0; i < ${#outs[@]}; i++)); do
        out=${outs[$i]}
        printf 'rebuild %s\nq\n' "$out/rebuilt" > "$out/rebuild.txt"
        rm -f "$out/rebuilt"
        tool_rebuild >/dev/null
        cmp -s "$file" "$out/rebuilt" ||
            { echo "bench: FAILED: $shape rebuild: the rebuilt file differs from the original" >&2; exit 1; }
    done

    cat "$file" >/dev/null  # into the page cache
    local round
    for ((round = 0; round < runs; round++)); do
        side_by_side "${shape}_dump" floor_dump tool_dump floor_dump_64k
        side_by_side "${shape}_json" tool_dump tool_dump_json
        side_by_side "${shape}_find" floor_find tool_find
        for ((i = 0; i < ${#outs[@]}; i++)); do
            out=${outs[$i]}
            rm -f "$out/copy" "$out/rebuilt"
            side_by_side "${shape}_rebuild_${kinds[$i]}" copy_sync tool_rebuild
        done
    done
    rm -f "$dir/copy" "$dir/rebuilt" ${shm:+"$shm/copy" "$shm/rebuilt"}

    mem[${shape}_dump]=$(stdin_of=$work/dump.txt peak_kib "$tool" -r "$file")
    mem[${shape}_floor_dump]=$(peak_kib "$floor" dump "$file")
    mem[${shape}_find]=$(stdin_of=$dir/find.txt peak_kib "$tool" -r "$file")
    mem[${shape}_floor_find]=$(stdin_of=$dir/find.txt peak_kib "$floor" find "$file")
    mem[${shape}_rebuild]=$(stdin_of=$dir/rebuild.txt peak_kib "$tool" -r "$file")
    mem[${shape}_copy]=$(peak_kib "$floor" copy "$file" "$dir/copy")
    rm -f "$dir/copy" "$dir/rebuilt"
    lines[$shape]=$(tool_dump | wc -l)
    blocks[$shape]=$(( $(stat -c %s "$file") / 1024 ))
}

declare -A mem lines blocks
imaged=
for shape in dense sparse; do
    mkdir "$work/$shape"
    "$maker" 1000000 "$work/$shape" "$shape"
    measure "$shape"
    [ "$shape" = dense ] && measure_image "$work/$shape/quota.tree"
    rm -f "$work/$shape/quota.tree"
done

# Rebuild's memory must not grow with the entries: one rebuild of 4,000,000 dense ids.
mkdir "$work/large"
"$maker" 4000000 "$work/large"
printf 'rebuild %s\nq\n' "$work/large/rebuilt" > "$work/large/rebuild.txt"
large_rebuild=$(stdin_of=$work/large/rebuild.txt peak_kib "$tool" -r "$work/large/quota.tree")
rm -rf "$work/large"

echo "tallyprobe tree benchmark: version 1 files in the page cache, median of $runs rounds"
echo "  (each ratio the median of the rounds' ratios, its programs run side by side)"
for shape in dense sparse; do
    echo "  1,000,000 $shape ids (${blocks[$shape]} blocks, $(( blocks[$shape] / 1024 )) MiB)"
    table_head
    row "dump (${lines[$shape]} lines)" "${shape}_dump" 1 0 "floor" 1.3
    row "dump" "${shape}_dump" 1 2 "floor, 64 KiB reads"
    row "dump -j" "${shape}_json" 1 0 "text dump" 3
    row "100,000 find" "${shape}_find" 1 0 "loop" 1.3
    row "rebuild ($scratch_fs)" "${shape}_rebuild_disk" 1 0 "copy + fsync" 1.5
    [ -n "$shm" ] && row "rebuild (tmpfs)" "${shape}_rebuild_tmpfs" 1 0 "copy + fsync" 1.5
    printf '    peak memory: dump %s KiB (floor %s), find %s KiB (loop %s), rebuild %s KiB (copy %s)\n' \
        "${mem[${shape}_dump]}" "${mem[${shape}_floor_dump]}" "${mem[${shape}_find]}" \
        "${mem[${shape}_floor_find]}" "${mem[${shape}_rebuild]}" "${mem[${shape}_copy]}"
    printf '    memory targets: dump %s; rebuild %s\n' "$(memory_verdict "${mem[${shape}_dump]}")" \
        "$(memory_verdict "${mem[${shape}_rebuild]}")"
done
printf '  rebuild of 4,000,000 dense ids: peak memory %s KiB (%s)\n' "$large_rebuild" \
    "$(memory_verdict "$large_rebuild")"
if [ -n "$imaged" ]; then
    echo "  the dense file in the user quota inode of an ext4 image (4 KiB blocks)"
    table_head
    row "dump through -t" image_dump 1 0 "the copied-out file" 1.2
    printf '    peak memory: dump through -t %s KiB (copied-out file %s)\n' "${mem[image_dump]}" \
        "${mem[copied_dump]}"
fi
