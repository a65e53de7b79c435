#!/usr/bin/env bash
# The manual page renders without a single warning.
set -u
page=$1
if ! command -v groff >/dev/null; then
    echo "skipped: groff is not installed"
    exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf 'groff warns about %s:\n%s\n' "$page" "$warnings"
    exit 1
fi
echo "renders cleanly"
