#!/usr/bin/env bash
# The manual page renders without a single warning, in groff and in mandoc's lint mode.
set -u
. "$(dirname "$0")/tools_missing.sh"
page=$1
missing=()
failed=false
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        printf 'groff warns about %s:\n%s\n' "$page" "$warnings"
        failed=true
    fi
else
    missing+=(groff)
fi
if command -v mandoc >/dev/null; then
    # mandoc -Tlint exits with 0 only when it has nothing to say, style notes included.
    if ! lint=$(mandoc -Tlint "$page" 2>&1) || [ -n "$lint" ]; then
        printf 'mandoc -Tlint reports on %s:\n%s\n' "$page" "$lint"
        failed=true
    fi
else
    missing+=(mandoc)
fi
$failed && exit 1
[ ${#missing[@]} -eq 0 ] || tools_missing "${missing[*]}"
echo "renders cleanly"
