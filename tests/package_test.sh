#!/usr/bin/env bash
# "cpack -G DEB" in a build directory makes tallyprobe_<version>_<arch>.deb holding the tool,
# its gzipped manual page, bash and zsh completions, copyright file and changelog under /usr, with the
# project's version, depending on the libraries the tool links and suggesting e2fsprogs. The
# packaged files are the source's, the packaged tool runs as the built one does, and lintian
# reports no error or warning (nor, for a hardened build, any note: those name missing
# hardening and stray sections); mandoc finds nothing to say about the packaged page.
#   tests/package_test.sh CPACK BUILD_DIR VERSION SOURCE_DIR BUILT_TOOL HARDENED STATIC
# HARDENED and STATIC are ON or OFF, as the build has them.
set -eu
. "$(dirname "$0")/tools_missing.sh"
cpack=$1 build=$2 version=$3 source=$4 tool=$5 hardened=$6 static=$7
if [ "$static" = ON ]; then
    # Debian packages link the shared libraries (lintian: statically-linked-binary).
    echo "skipped: a static build is not packaged"
    exit 77
fi
command -v dpkg-deb >/dev/null || tools_missing dpkg-deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/out/tallyprobe_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
want='./usr/bin/tallyprobe
./usr/share/bash-completion/completions/tallyprobe
./usr/share/doc/tallyprobe/changelog.gz
./usr/share/doc/tallyprobe/copyright
./usr/share/lintian/overrides/tallyprobe
./usr/share/man/man1/tallyprobe.1.gz
./usr/share/zsh/vendor-completions/_tallyprobe'
[ "$files" = "$want" ] || fail $'the package holds:\n'"$files"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Suggests)" = e2fsprogs ] || fail "Suggests: $(field Suggests)"
depends=$(field Depends)
case ", $depends," in
    *", libc6 "*) ;;
    *) fail "Depends names no libc6 (shlibdeps not run?): $depends" ;;
esac

root=$work/root
dpkg-deb -x "$deb" "$root"
zcat "$root/usr/share/man/man1/tallyprobe.1.gz" | cmp - "$source/man/tallyprobe.1" ||
    fail "the packaged manual page differs from man/tallyprobe.1"
zcat "$root/usr/share/doc/tallyprobe/changelog.gz" | cmp - "$source/packaging/changelog" ||
    fail "the packaged changelog differs from packaging/changelog"
cmp "$root/usr/share/bash-completion/completions/tallyprobe" \
    "$source/packaging/tallyprobe.bash-completion" ||
    fail "the packaged bash completion differs from packaging/tallyprobe.bash-completion"
cmp "$root/usr/share/zsh/vendor-completions/_tallyprobe" \
    "$source/packaging/tallyprobe.zsh-completion" ||
    fail "the packaged zsh completion differs from packaging/tallyprobe.zsh-completion"
latest=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
[ "$latest" = "$version" ] ||
    fail "packaging/changelog's latest entry is $latest, the project's version is $version"

# The copyright file's licence text, its " ." lines made blank again, is LICENSE's after
# its title and copyright line; its Copyright field is that line's holder.
copyright=$root/usr/share/doc/tallyprobe/copyright
license_text=$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
[ "$license_text" = "$(tail -n +5 "$source/LICENSE")" ] ||
    fail $'the copyright file\'s licence text is not LICENSE\'s:\n'"$license_text"
holder=$(sed -n 's/^Copyright: //p' "$copyright")
[ "Copyright (c) $holder" = "$(sed -n 3p "$source/LICENSE")" ] ||
    fail "the copyright file names \"$holder\", LICENSE: $(sed -n 3p "$source/LICENSE")"

packaged=$(cd "$root/usr/bin" && ./tallyprobe -V; echo "status $?")
built=$(cd "$(dirname "$tool")" && ./tallyprobe -V; echo "status $?")
[ "$packaged" = "$built" ] || fail $'the packaged tool says:\n'"$packaged"$'\nthe built one:\n'"$built"

missing=()
if command -v lintian >/dev/null; then
    fail_on=error,warning
    [ "$hardened" = ON ] && fail_on+=,info
    # lintian warns on standard error that it runs as root, as CI does.
    lintian --info --display-info --fail-on "$fail_on" "$deb" >"$work/lintian.log" 2>/dev/null ||
        { cat "$work/lintian.log"; fail "lintian failed on $fail_on"; }
else
    missing+=(lintian)
fi
if command -v mandoc >/dev/null; then
    zcat "$root/usr/share/man/man1/tallyprobe.1.gz" >"$work/tallyprobe.1"
    if ! lint=$(mandoc -Tlint "$work/tallyprobe.1" 2>&1) || [ -n "$lint" ]; then
        fail $'mandoc -Tlint reports on the packaged manual page:\n'"$lint"
    fi
else
    missing+=(mandoc)
fi
# The package's contents are checked; only the judges above are missing.
[ ${#missing[@]} -eq 0 ] || tools_missing "${missing[*]}"
echo "packaged $(basename "$deb"): $depends; lintian and mandoc are silent"
