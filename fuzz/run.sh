#!/usr/bin/env bash
# Runs the session fuzzer for SECONDS (default 60) from the committed seeds, and fails on any
# finding. New inputs go to a scratch corpus, so the committed seeds stay as they are. The
# target ignores SIGXFSZ as the tool does, so libFuzzer must not catch it; and since it caps
# the size of files it writes, its log goes through a pipe, which the cap does not touch.
#   fuzz/run.sh FUZZ_BINARY [SECONDS] [CORPUS_DIR]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${3:-$work/corpus}
mkdir -p "$corpus" "$work/artifacts"
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -handle_xfsz=0 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$corpus" "$here/corpus" 2>&1 | tail -n 400 > "$work/log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/log"
    for f in "$work"/artifacts/*; do
        [ -e "$f" ] && { echo "finding: $f"; od -c "$f" | head -20; }
    done
    exit 1
fi
grep -E '^(stat::|Done|#[0-9]+.*DONE)' "$work/log"
exit 0
