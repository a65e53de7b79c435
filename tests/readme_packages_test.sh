#!/usr/bin/env bash
# The README names every package that scripts/install-deps installs for a build, for those
# who run the plain CMake commands instead.
set -u
source_dir=$1
missing=()
for pkg in $("$source_dir/scripts/install-deps" --list build); do
    grep -qF "\`$pkg\`" "$source_dir/README.md" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "README.md does not name these build packages: ${missing[*]}"
    exit 1
fi
echo "README.md names every build package"
