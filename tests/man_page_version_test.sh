#!/usr/bin/env bash
# The manual page's title line names the version that CMake's project declares.
set -u
page=$1 version=$2
title=$(grep -m1 '^\.TH ' "$page")
case $title in
    *" \"tallyprobe $version\" "*) echo "the page is of version $version" ;;
    *) printf 'the project is version %s, but %s says:\n%s\n' "$version" "$page" "$title"; exit 1 ;;
esac
