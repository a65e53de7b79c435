#!/usr/bin/env bash
# "cpack -G DEB" in a build directory makes tallyprobe_<version>_<arch>.deb holding the tool
# and its gzipped manual page under /usr, depending on the libraries the tool links; the
# packaged tool runs as the built one does, and the packaged page is the source's page.
#   tests/package_test.sh CPACK BUILD_DIR VERSION MAN_PAGE BUILT_TOOL
set -eu
cpack=$1 build=$2 version=$3 page=$4 tool=$5
if ! command -v dpkg-deb >/dev/null; then
    echo "skipped: dpkg-deb is not installed"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/out/tallyprobe_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }')
want=$'./usr/bin/tallyprobe\n./usr/share/man/man1/tallyprobe.1.gz'
[ "$files" = "$want" ] || fail $'the package holds:\n'"$files"

depends=$(dpkg-deb -f "$deb" Depends)
case ", $depends," in
    *", libc6 "*) ;;
    *) fail "Depends names no libc6 (shlibdeps not run?): $depends" ;;
esac

dpkg-deb -x "$deb" "$work/root"
zcat "$work/root/usr/share/man/man1/tallyprobe.1.gz" | cmp - "$page" ||
    fail "the packaged manual page differs from $page"
packaged=$(cd "$work/root/usr/bin" && ./tallyprobe -V; echo "status $?")
built=$(cd "$(dirname "$tool")" && ./tallyprobe -V; echo "status $?")
[ "$packaged" = "$built" ] || fail $'the packaged tool says:\n'"$packaged"$'\nthe built one:\n'"$built"
echo "packaged $(basename "$deb"): $depends"
