#!/usr/bin/env bash
# Runs the session fuzzer for SECONDS (default 60) from the committed seeds, and fails on any
# finding. New inputs go to a scratch corpus, so the committed seeds stay as they are. The
# target ignores SIGXFSZ as the tool does, so libFuzzer must not catch it; and since it caps
# the size of files it writes, its log goes through a pipe, which the cap does not touch.
#
# What it finds (a crash, a timeout, a leak, running out of memory) is kept: the input is left
# in a directory of its own under FINDINGS_DIR (default: "findings" beside the binary), and
# the run prints that path, the command that replays the input, and the input in full in
# hexadecimal. A run that finds nothing leaves nothing there.
#   fuzz/run.sh FUZZ_BINARY [SECONDS] [CORPUS_DIR] [FINDINGS_DIR]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${3:-$work/corpus}
findings_root=${4:-$(dirname "$binary")/findings}
findings_root=$(realpath -m "$findings_root")
findings="$findings_root/$(date -u +%Y%m%dT%H%M%SZ)-$$"
made_root=false
[ -d "$findings_root" ] || made_root=true
mkdir -p "$corpus" "$findings"
# Takes away the directories that this run made and left empty.
drop_empty_findings() {
    rmdir "$findings"
    if $made_root; then rmdir "$findings_root"; fi
}
# The options that decide how one input runs, the same for the run and for a replay.
run_options=(-timeout=10 -rss_limit_mb=2048 -max_len=8192 -handle_xfsz=0)
"$binary" -max_total_time="$seconds" "${run_options[@]}" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$here/corpus" 2>&1 | tail -n 400 > "$work/log"
status=${PIPESTATUS[0]}
kept=("$findings"/*)
[ -e "${kept[0]}" ] || kept=()
if [ "$status" -eq 0 ] && [ ${#kept[@]} -eq 0 ]; then
    drop_empty_findings
    grep -E '^(stat::|Done|#[0-9]+.*DONE)' "$work/log"
    exit 0
fi
tail -n 60 "$work/log"
echo "fuzz: the fuzzer ended with status $status and kept ${#kept[@]} input(s) in $findings"
for f in "${kept[@]}"; do
    echo "fuzz: kept $f ($(stat -c %s "$f") bytes); replay it with:"
    echo "    $binary ${run_options[*]} $f"
    od -A d -t x1z -v "$f"
done
[ ${#kept[@]} -gt 0 ] || drop_empty_findings
exit 1
