#!/usr/bin/env bash
# Remakes examples/aquota.user: a real user quota file written by e2fsprogs. It builds a small
# ext4 image from a directory whose files belong to a few dozen user ids, turns on user quota,
# and dumps the quota inode. Needs root (to give the files their owners) and e2fsprogs.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/aquota.user}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/root"
n=0
for id in 0 1 2 3 4 5 7 8 9 10 33 100 101 102 500 999 1000 1001 1002 1003 1004 1005 1006 \
          1007 1008 1009 1010 1500 2000 2001 3000 4242 5000 10000 20000 30000 65533 65534; do
    n=$((n + 1))
    for k in $(seq 1 $((n % 4 + 1))); do
        f="$work/root/u$id-$k"
        head -c $(( (id % 13 + k) * 700 + 1 )) /dev/zero | tr '\0' 'q' > "$f"
        chown "$id:$id" "$f"
    done
done

mke2fs -q -F -t ext4 -b 1024 -d "$work/root" "$work/img" 8M
tune2fs -O quota -Q usrquota "$work/img" >/dev/null
debugfs -R "dump <3> $work/aquota.user" "$work/img" 2>/dev/null
cp "$work/aquota.user" "$out"
debugfs -R "lq user" "$work/img" 2>/dev/null > "${out%.user}.user.lq"
echo "wrote $out"
