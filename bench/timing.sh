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

# Sets floor from the argument, or builds the floor program in ../build when it is missing.
#   locate_floor [TREE_FLOOR]
locate_floor() {
    floor=${1:-$here/../build/bench/tree_floor}
    if [ ! -x "$floor" ]; then
        cmake -S "$here/.." -B "$here/../build" >/dev/null
        cmake --build "$here/../build" --target tree_floor >/dev/null
        floor=$here/../build/bench/tree_floor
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

# What the benchmarks of ext4 images do first: tool from the argument (or built in ../build),
# RUNS (default 7) as runs, a scratch directory in work that goes at the exit, sbin (the PATH
# that finds e2fsprogs' programs, for env); fails loudly unless the tool opens ext4 images and
# every PROGRAM of e2fsprogs is there.
#   start_image_bench TALLYPROBE PROGRAM...
start_image_bench() {
    tool=${1:-$here/../build/tallyprobe}
    shift
    if [ ! -x "$tool" ]; then
        cmake -S "$here/.." -B "$here/../build" >/dev/null
        cmake --build "$here/../build" --target tallyprobe >/dev/null
        tool=$here/../build/tallyprobe
    fi
    runs=${RUNS:-7}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    sbin="PATH=$PATH:/sbin:/usr/sbin"
    if ! "$tool" -V | grep -qx 'ext4 images: on'; then
        echo "bench: FAILED: this build has no ext4 images" >&2
        exit 1
    fi
    local program
    for program in "$@"; do
        if ! env "$sbin" sh -c "command -v $program" >/dev/null; then
            echo "bench: FAILED: e2fsprogs ($*) is missing" >&2
            exit 1
        fi
    done
}

seconds() {  # runs "$@" with output to /dev/null, prints its wall time in seconds
    local start end
    if [ -n "${EPOCHREALTIME:-}" ]; then  # bash 5: the clock without starting a process
        start=$EPOCHREALTIME
        "$@" >/dev/null
        end=$EPOCHREALTIME
        awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
        return
    fi
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))" | awk '{ printf "%.4f\n", $1 / 1e6 }'
}
median() { sort -n "$work/t_$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo "meets" || echo "MISSES"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# One round of contenders run side by side: each runs once, in turn, and its time goes to
# t_NAME_<n> (n from 0, in the order given). Every other round runs them in the reverse
# order, so that none always runs first. Each contender is one function (or program) name.
#   side_by_side NAME CONTENDER...
side_by_side() {
    local name=$1 i
    shift
    local -a run=("$@") order=() took=()
    for ((i = 0; i < ${#run[@]}; i++)); do order+=("$i"); done
    local done_rounds=0
    [ -f "$work/t_${name}_0" ] && done_rounds=$(wc -l < "$work/t_${name}_0")
    if (( done_rounds % 2 == 1 )); then
        for ((i = 0; i < ${#run[@]}; i++)); do order[$i]=$(( ${#run[@]} - 1 - i )); done
    fi
    for i in "${order[@]}"; do took[$i]=$(seconds "${run[$i]}"); done
    for ((i = 0; i < ${#run[@]}; i++)); do echo "${took[$i]}" >> "$work/t_${name}_$i"; done
}
median_of() {  # median_of FILE: the median of the numbers in $work/FILE
    sort -n "$work/$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median_time() { median_of "t_$1_$2"; }  # median_time NAME N: contender N's median time
# The median over the rounds of NAME of contender A's time over contender B's, each ratio
# taken inside one round.
#   median_ratio NAME A B
median_ratio() {
    paste "$work/t_$1_$2" "$work/t_$1_$3" | awk '{ printf "%.6f\n", $1 / $2 }' > "$work/r_$1_$2_$3"
    median_of "r_$1_$2_$3"
}

# The peak resident set in KiB of "$@", its standard input from $stdin_of (or /dev/null).
peak_kib() {
    /usr/bin/time -f '%M' -o "$work/peak" "$@" < "${stdin_of:-/dev/null}" >/dev/null
    cat "$work/peak"
}

# Fails loudly unless what tallyprobe prints through -t (the file $2) and on the copied-out
# file ($3) are the same, byte for byte.
#   must_match_copy WHAT THROUGH_T COPIED_OUT
must_match_copy() {
    if ! cmp "$2" "$3" >&2; then
        echo "bench: FAILED: $1: the output through -t differs from the copied-out file's" >&2
        exit 1
    fi
}

# Fails loudly unless tallyprobe's output (the file $2) and the floor's ($3) are the same,
# byte for byte: a floor that prints something else measures nothing.
#   must_match WHAT TALLYPROBE_OUTPUT FLOOR_OUTPUT
must_match() {
    if ! cmp "$2" "$3" >&2; then
        echo "bench: FAILED: $1: the floor's output differs from tallyprobe's" >&2
        exit 1
    fi
}

# One row of the table: what, tallyprobe's time, the reference's, the ratio of the two and
# the target, for contender TOOL of the rounds NAME against contender REFERENCE.
#   row WHAT NAME TOOL REFERENCE REFERENCE_TEXT [TARGET]
row() {
    local r
    r=$(median_ratio "$2" "$3" "$4")
    printf '    %-22s %8.3f s %8.3f s %-24s %7.3f' "$1" "$(median_time "$2" "$3")" \
        "$(median_time "$2" "$4")" "$5" "$r"
    if [ -n "${6:-}" ]; then printf '   <= %s: %s' "$6" "$(verdict "$r" "$6")"; fi
    echo
}
table_head() { printf '    %-22s %10s %10s %-24s %7s   %s\n' "" tallyprobe against "" ratio target; }
memory_verdict() { echo "<= 32768 KiB: $(verdict "$1" 32768)"; }


# Sets image to an ext4 image with 4 KiB blocks whose user quota inode holds the quota file
# $1, and copied to the file that debugfs dumps out of that inode, which must equal $1 byte
# for byte; both in $work. debugfs writes the file as a new inode, whose map the quota inode
# takes over (the blocks that mke2fs gave the quota inode freed first), and the new inode
# goes. Sets image to "" (saying why on standard error) when -t cannot be timed: a build
# without ext4 images, or no e2fsprogs.
#   image_holding FILE
image_holding() {
    local file=$1 sbin="PATH=$PATH:/sbin:/usr/sbin"
    image= copied=
    if ! "$tool" -V | grep -qx 'ext4 images: on'; then
        echo "bench: no -t rows: this build has no ext4 images" >&2
        return
    fi
    if ! env "$sbin" sh -c 'command -v mke2fs && command -v debugfs' >/dev/null; then
        echo "bench: no -t rows: e2fsprogs (mke2fs, debugfs) is missing" >&2
        return
    fi
    local kib=$(( $(stat -c %s "$file") / 1024 + 65536 ))
    env "$sbin" mke2fs -q -F -t ext4 -b 4096 -O quota "$work/image" "${kib}k" >/dev/null
    env "$sbin" debugfs -w -R "write $file quota" "$work/image" >/dev/null 2>&1
    local written old b
    written=$(env "$sbin" debugfs -R "stat quota" "$work/image" 2>/dev/null | awk '/^Inode:/ { print $2; exit }')
    old=$(env "$sbin" debugfs -R "blocks <3>" "$work/image" 2>/dev/null)
    {
        for b in $old; do echo "freeb $b"; done
        printf 'copy_inode <%s> <3>\nunlink quota\nclri <%s>\nfreei <%s>\n' "$written" "$written" "$written"
    } > "$work/image.debugfs"
    env "$sbin" debugfs -w -f "$work/image.debugfs" "$work/image" >/dev/null 2>&1
    env "$sbin" debugfs -R "dump <3> $work/copied" "$work/image" >/dev/null 2>&1
    cmp -s "$file" "$work/copied" ||
        { echo "bench: FAILED: the quota file copied out of the image differs from the original" >&2; exit 1; }
    image=$work/image copied=$work/copied
}

# Makes $work/huge/quota.tree, a sparse file of 2 TiB whose "Blocks" is the largest there is,
# its root naming the last block of the file and a block past its end, and a free block; prints
# its path.
huge_sparse_file() {
    local huge=$work/huge/quota.tree
    mkdir -p "$work/huge"
    truncate -s 2T "$huge"
    printf 'wl 0 0 0xd9c01f11\nwl 0 4 1\nwl 0 20 0xffffffff\nwl 0 24 5\nwl 1 0 0x7fffffff\nwl 1 4 3000000000\n' |
        "$tool" "$huge" >/dev/null
    echo "$huge"
}
