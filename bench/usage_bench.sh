#!/usr/bin/env bash
# usage under -t against e2fsck -fn on the same image: an ext4 image (4 KiB blocks) of
# 1,000,000 inodes, all but a few hundred in use, that mke2fs -d made from a generated tree:
# 999 directories of 1,000 files each, owned by 5,000 users and 700 groups, every tenth
# file holding 5000 bytes, and three sparse files of 6,000 extents each (an extent tree of
# index and leaf blocks), with quota added by tune2fs (so that usage finds nothing to list).
# The image is cached under the build tree (build/bench-cache/usage.img) and made again only
# when it is missing; both programs read it from the page cache.
#
#   bench/usage_bench.sh [TALLYPROBE]   (or: cmake --build build --target bench_usage)
#
# RUNS (default 7) rounds, each running the two side by side; the ratio is the median of the
# rounds' ratios, every time the median of the rounds' times. Target: usage takes no longer
# than e2fsck -fn (ratio <= 1). Peak memory of usage is printed beside the owners, for both
# quota types (user: 5,000 owners, group: 700): it grows with the owners, not the inodes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
start_image_bench "${1:-}" mke2fs tune2fs e2fsck
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (Debian package time)"; exit 1; }

cache=${USAGE_BENCH_CACHE:-$here/../build/bench-cache}
image=$cache/usage.img
if [ ! -f "$image" ]; then
    mkdir -p "$cache"
    [ "$(id -u)" = 0 ] || { echo "bench: FAILED: giving the files owners needs root" >&2; exit 1; }
    start=$(date +%s)
    python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
os.mkdir(root)
data = b"x" * 5000
n = 0
for d in range(999):
    path = "%s/d%03d" % (root, d)
    os.mkdir(path)
    for f in range(1000):
        name = "%s/f%04d" % (path, f)
        fd = os.open(name, os.O_CREAT | os.O_WRONLY, 0o644)
        if f % 10 == 0:
            os.write(fd, data)
        os.fchown(fd, 1000 + n % 5000, 100 + n % 700)
        os.close(fd)
        n += 1
for s in range(3):
    name = "%s/sparse%d" % (root, s)
    fd = os.open(name, os.O_CREAT | os.O_WRONLY, 0o644)
    for e in range(6000):  # one block in every 16: an extent each
        os.pwrite(fd, b"s", e * 16 * 4096)
    os.fchown(fd, 70000 + s, 70000 + s)
    os.close(fd)
PY
    env "$sbin" mke2fs -q -F -t ext4 -b 4096 -N 1000000 -d "$work/tree" "$image.new" 8G
    rm -rf "$work/tree"
    env "$sbin" tune2fs -O quota -Q usrquota,grpquota "$image.new" >/dev/null
    mv "$image.new" "$image"
    echo "(image made in $(( $(date +%s) - start )) s, cached at $image)"
fi
inodes=$(env "$sbin" dumpe2fs -h "$image" 2>/dev/null | awk -F: '/^Inode count/ { print $2 + 0 }')
free_inodes=$(env "$sbin" dumpe2fs -h "$image" 2>/dev/null | awk -F: '/^Free inodes/ { print $2 + 0 }')

counting_user() { "$tool" -r -t user -c usage "$image"; }
counting_group() { "$tool" -r -t group -c usage "$image"; }
checking() { env "$sbin" e2fsck -fn "$image" >/dev/null 2>&1; }

# Both must find nothing to say: usage lists no difference, e2fsck -fn finds nothing wrong.
for type in user group; do
    answer=$("$tool" -r -t "$type" -c usage "$image")
    case $answer in
        *" entries: 0 with other usage, 0 owners without an entry, 0 with usage but no inodes") ;;
        *) echo "bench: FAILED: usage -t $type: $answer" >&2; exit 1 ;;
    esac
    echo "$type: $answer"
    eval "owners_$type=${answer%% *}"
done
checking || { echo "bench: FAILED: e2fsck -fn finds something wrong with the image" >&2; exit 1; }

cat "$image" >/dev/null  # into the page cache (the image is sparse: a few hundred MiB)
for ((round = 0; round < runs; round++)); do
    side_by_side usage counting_user checking counting_group
done
echo "usage, $inodes inodes ($(( inodes - free_inodes )) in use), $runs rounds:"
table_head
row "usage (user)" usage 0 1 "e2fsck -fn" 1
row "usage (group)" usage 2 1 "e2fsck -fn" 1
work_peak() { /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1 || true; cat "$work/peak"; }
echo "    peak memory: usage -t user ($owners_user owners) $(work_peak "$tool" -r -t user -c usage "$image") KiB," \
     "usage -t group ($owners_group owners) $(work_peak "$tool" -r -t group -c usage "$image") KiB," \
     "e2fsck -fn $(work_peak env "$sbin" e2fsck -fn "$image") KiB"
