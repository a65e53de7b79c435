# Sourced by the shell tests. tools_missing TEXT ends a test whose tools are missing, with a line
# that names them (TEXT): a failure when TALLYPROBE_TEST_TOOLS is "required", as scripts/test
# sets it (the README's test command installs every tool first), a skip (status 77) otherwise.
tools_missing() {
    if [ "${TALLYPROBE_TEST_TOOLS:-}" = required ]; then
        echo "$* not installed, and TALLYPROBE_TEST_TOOLS=required (scripts/install-deps test" \
            "installs it)"
        exit 1
    fi
    echo "skipped: $* not installed"
    exit 77
}
