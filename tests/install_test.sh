#!/usr/bin/env bash
# "cmake --install" into a fresh prefix puts the binary and the manual page in their usual
# places, and the installed binary runs.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bindir=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_BINDIR:PATH=//p')
mandir=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_MANDIR:PATH=//p')
test -x "$prefix/${bindir:-bin}/tallyprobe" || { echo "no binary in $prefix/${bindir:-bin}"; exit 1; }
test -f "$prefix/${mandir:-share/man}/man1/tallyprobe.1.gz" || { echo "no manual page"; exit 1; }
usage=$("$prefix/${bindir:-bin}/tallyprobe" -h 2>&1 || true)
expected=$'Utility for quota debugging.\nUsage:\ntallyprobe [-r] file\nBugs to /dev/null'
[ "$usage" = "$expected" ] || { printf 'installed binary says:\n%s\n' "$usage"; exit 1; }
echo "installed and runs"
