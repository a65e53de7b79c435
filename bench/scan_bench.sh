#!/usr/bin/env bash
# The whole-filesystem scan that a read-write session under -t runs before its first write
# (every inode's map, then the directories' entries), against e2fsck -fn on the same image:
# an ext4 image (4 KiB blocks) of 1,000,000 inodes, all but a few hundred in use (999
# directories of 1,000 files each, every tenth file holding 5000 bytes), that mke2fs -d made,
# in the page cache. tallyprobe's session writes the quota file's first word back as it is,
# so that the scan runs and nothing changes; a session that only quits is timed beside it, for
# the open's own share.
#
#   bench/scan_bench.sh [TALLYPROBE]   (or: cmake --build build --target bench_scan)
#
# RUNS (default 7) rounds, each running the three side by side; the ratio is the median of
# the rounds' ratios, every time the median of the rounds' times. Target: the scan's session
# takes no longer than e2fsck -fn (ratio <= 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
start_image_bench "${1:-}" mke2fs e2fsck

python3 - "$work/tree" <<'EOF'
import os, sys
root = sys.argv[1]
os.mkdir(root)
data = b"x" * 5000
for d in range(999):
    path = "%s/d%03d" % (root, d)
    os.mkdir(path)
    for f in range(1000):
        fd = os.open("%s/f%04d" % (path, f), os.O_CREAT | os.O_WRONLY, 0o644)
        if f % 10 == 0:
            os.write(fd, data)
        os.close(fd)
EOF
image=$work/image
env "$sbin" mke2fs -q -F -t ext4 -b 4096 -N 1000000 -O quota,project -d "$work/tree" "$image" 8G
rm -rf "$work/tree"
inodes=$(env "$sbin" dumpe2fs -h "$image" 2>/dev/null | awk -F: '/^Inode count/ { print $2 + 0 }')
free_inodes=$(env "$sbin" dumpe2fs -h "$image" 2>/dev/null | awk -F: '/^Free inodes/ { print $2 + 0 }')

printf 'wl 0 0 0xd9c01f11\nq\n' > "$work/write.txt"
printf 'q\n' > "$work/quit.txt"
scanning() { "$tool" -t user "$image" < "$work/write.txt"; }
opening() { "$tool" -t user "$image" < "$work/quit.txt"; }
checking() { env "$sbin" e2fsck -fn "$image" >/dev/null 2>&1 || true; }

# The write must go through (the scan found nothing), and leave the image as it was.
before=$(md5sum < "$image")
answer=$(scanning 2>&1)
if [ "$answer" != "$(printf 'Ready to serve.\n> > ')" ]; then
    echo "bench: FAILED: the session's write was refused:" >&2
    echo "$answer" >&2
    exit 1
fi
[ "$(md5sum < "$image")" = "$before" ] || { echo "bench: FAILED: the session changed the image" >&2; exit 1; }

cat "$image" >/dev/null  # into the page cache (the image is sparse: a few hundred MiB)
for ((round = 0; round < runs; round++)); do
    side_by_side scan scanning checking opening
done
echo "scan before the first write, $inodes inodes ($(( inodes - free_inodes )) in use), $runs rounds:"
table_head
row "scan + write" scan 0 1 "e2fsck -fn" 1
row "open alone" scan 2 1 "e2fsck -fn"
