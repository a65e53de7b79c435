#!/usr/bin/env bash
# A shell test whose tools are missing skips (status 77), and fails when TALLYPROBE_TEST_TOOLS
# is "required": the manual page's test, run with a PATH that holds none of its tools.
#   tests/tools_missing_test.sh PAGE
set -u
tests=$(cd "$(dirname "$0")" && pwd)
page=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(command -v dirname)" "$bin/dirname"

# expect SETTING STATUS OUTPUT
expect() {
    local out status
    out=$(TALLYPROBE_TEST_TOOLS=$1 PATH=$bin "$BASH" "$tests/man_page_test.sh" "$page")
    status=$?
    if [ "$status" != "$2" ] || [ "$out" != "$3" ]; then
        printf "TALLYPROBE_TEST_TOOLS='%s': status %s, not %s; printed:\n%s\n" "$1" "$status" \
            "$2" "$out"
        exit 1
    fi
}
expect "" 77 "skipped: groff mandoc not installed"
expect required 1 "groff mandoc not installed, and TALLYPROBE_TEST_TOOLS=required\
 (scripts/install-deps test installs it)"
echo "skipped without the tools, failed when they are required"
