#!/usr/bin/env bash
# Runs the session fuzzer for SECONDS (default 60) from the committed seeds, and fails on any
# finding. New inputs go to a scratch corpus, so the committed seeds stay as they are. The
# target ignores SIGXFSZ as the tool does, so libFuzzer must not catch it.
#   fuzz/run.sh FUZZ_BINARY [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -handle_xfsz=0 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus" \
    2> "$work/log" || {
    tail -n 60 "$work/log"
    for f in "$work"/artifacts/*; do [ -e "$f" ] && { echo "finding: $f"; od -c "$f" | head -20; }; done
    exit 1
}
grep -E '^(stat::|Done|#[0-9]+.*DONE)' "$work/log" || true
