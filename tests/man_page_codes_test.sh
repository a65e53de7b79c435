#!/usr/bin/env bash
# The manual page's list of check's finding codes is the one that the build makes from check's
# table of them (and the kernel tier's list of the effects it has seen): man/tallyprobe.1 is
# the page as built, byte for byte.
#   tests/man_page_codes_test.sh SOURCE_PAGE BUILT_PAGE
set -u
source_page=$1 built_page=$2
if ! diff -u "$source_page" "$built_page"; then
    echo "man/tallyprobe.1 lists other finding codes than check's table: copy $built_page over it"
    exit 1
fi
echo "the page lists every finding code as check's table has it"
