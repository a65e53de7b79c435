#!/usr/bin/env bash
# Prepares the kernel tier in CACHE: Debian's kernel and its modules (fetched once for each
# kernel package and version with apt-get download and unpacked with dpkg -x, never
# installed), and a busybox initramfs with the guest's program, the init and the modules that
# ext4 with quota on virtio disks needs.
#
#   tests/kernel/prepare.sh CACHE SOURCE [HAS_T]
#
# SOURCE is this directory (init, quota_guest.c); HAS_T is 0 when tallyprobe was built
# without -t, which the tier needs.
#
# TALLYPROBE_KERNEL_TIER decides what a missing tool or a refused download means: "required"
# fails (status 1), "off" skips at once, unset skips; a skip is status 77 and one line that
# names what is missing. On success CACHE/ready names the kernel's version, and the one line
# printed, kept in CACHE/summary too (scripts/test prints it), names it with its package and
# the package's version.
set -uo pipefail

cache=${1:?usage: prepare.sh CACHE SOURCE}
source_dir=${2:?usage: prepare.sh CACHE SOURCE}
has_t=${3:-1}
tier=${TALLYPROBE_KERNEL_TIER:-}

# The modules to load, each after those that modules.dep says it needs; ext4 asks for crc32c
# only through the crypto layer, so crc32c_generic is named before it.
wanted_modules=(virtio_pci virtio_blk crc32c_generic ext4 quota_v2)

# Ends the preparation on something missing: a failure when the tier is required, a skip
# otherwise.
missing() {
    rm -f "$cache/ready" "$cache/summary"
    if [ "$tier" = required ]; then
        echo "kernel tier: $*" >&2
        exit 1
    fi
    echo "kernel tier skipped: $*"
    exit 77
}

if [ "$tier" = off ]; then
    rm -f "$cache/summary"
    echo "kernel tier skipped: TALLYPROBE_KERNEL_TIER=off"
    exit 77
fi
case $tier in
    "" | required) ;;
    *)
        echo "kernel tier: TALLYPROBE_KERNEL_TIER is '$tier', not required, off or unset" >&2
        exit 1
        ;;
esac

[ "$has_t" = 1 ] ||
    missing "tallyprobe was built without -t (libext2fs-dev missing or TALLYPROBE_EXT4=OFF)"

is_installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# Each tool with the Debian package that brings it.
absent=()
command -v qemu-system-x86_64 >/dev/null || absent+=(qemu-system-x86)
is_installed busybox-static && [ -x /bin/busybox ] || absent+=(busybox-static)
command -v cpio >/dev/null || absent+=(cpio)
command -v depmod >/dev/null || [ -x /usr/sbin/depmod ] || [ -x /sbin/depmod ] || absent+=(kmod)
command -v cc >/dev/null || absent+=(gcc)
command -v apt-get >/dev/null && command -v dpkg >/dev/null || absent+=(apt dpkg)
if [ ${#absent[@]} -gt 0 ]; then
    missing "missing ${absent[*]} (scripts/install-deps test installs them)"
fi
PATH=$PATH:/usr/sbin:/sbin

mkdir -p "$cache" || missing "can't create $cache"
cache=$(cd "$cache" && pwd)
kernel_dir=$cache/kernel

# apt-get download into the download directory. The package lists are scripts/install-deps
# test's to refresh (it does, once, when they are old or name no kernel); no test updates them.
download() {
    local log=$cache/download.log
    (cd "$cache/download" && apt-get download "$@") >"$log" 2>&1 && return 0
    local why
    why=$(grep -E '^(E|Err):' "$log" | head -n 3 | tr '\n' ' ')
    missing "can't download $* with apt-get download: $why(scripts/install-deps test refreshes" \
        "the package lists)"
}

# A field of the candidate version of a package in the package lists, or nothing.
package_field() {
    apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n "s/^$2: //p" | head -n 1
}

# The load order of the wanted modules in the unpacked tree $1 of kernel $2: for each, what
# modules.dep lists for it (last needed first), then the module, each once; built-in ones are
# skipped. Prints their paths inside the tree's module directory.
module_order() {
    local modules_dir=$1/lib/modules/$2 order=() name line deps i
    add_module() {
        local known
        for known in "${order[@]}"; do [ "$known" = "$1" ] && return; done
        order+=("$1")
    }
    for name in "${wanted_modules[@]}"; do
        line=$(grep -E "/${name}\.ko(\.[a-z]+)?:" "$modules_dir/modules.dep")
        if [ -z "$line" ]; then
            grep -qE "/${name}\.ko$" "$modules_dir/modules.builtin" && continue
            echo "kernel $2 has no module $name" >&2
            return 1
        fi
        read -r -a deps <<<"${line#*:}"
        for ((i = ${#deps[@]} - 1; i >= 0; i--)); do add_module "${deps[i]}"; done
        add_module "${line%%:*}"
    done
    printf '%s\n' "${order[@]}"
}

# The kernel: the package that linux-image-amd64 depends on in the package lists, at the
# version they name. The cache keeps its kernel and the wanted modules (uncompressed) with
# their order, under the package's name and version and the list of modules: a kernel that
# the lists replace is fetched anew.
image_package=$(package_field linux-image-amd64 Depends | tr ',' '\n' |
                grep -o 'linux-image-[0-9][^ ]*' | head -n 1)
[ -n "$image_package" ] ||
    missing "the package lists name no kernel package for linux-image-amd64" \
        "(scripts/install-deps test refreshes them)"
package_version=$(package_field "$image_package" Version)
[ -n "$package_version" ] ||
    missing "the package lists hold no $image_package (scripts/install-deps test refreshes them)"
key="$image_package $package_version: ${wanted_modules[*]}"
if [ "$(cat "$kernel_dir/key" 2>/dev/null)" = "$key" ] && [ -s "$kernel_dir/version" ]; then
    fetched="from the cache"
else
    unpacked=$cache/unpacked
    rm -rf "$cache/download" "$kernel_dir" "$unpacked"
    mkdir -p "$cache/download" "$kernel_dir/modules" "$unpacked"
    download "$image_package=$package_version"
    dpkg -x "$cache/download/${image_package}"_*.deb "$unpacked" ||
        missing "can't unpack $image_package with dpkg -x"
    version=${image_package#linux-image-}
    [ -f "$unpacked/boot/vmlinuz-$version" ] || missing "$image_package holds no vmlinuz-$version"
    depmod -b "$unpacked" "$version" || missing "depmod -b failed for $version"
    order=$(module_order "$unpacked" "$version" 2>"$cache/modules.log") ||
        missing "$(cat "$cache/modules.log")"
    cp "$unpacked/boot/vmlinuz-$version" "$kernel_dir/vmlinuz"
    : >"$kernel_dir/modules/order"
    for path in $order; do
        file=$(basename "$path")
        source=$unpacked/lib/modules/$version/$path
        case $file in
            *.ko) cp "$source" "$kernel_dir/modules/$file" ;;
            *.ko.xz) file=${file%.xz}; xz -dc "$source" >"$kernel_dir/modules/$file" ;;
            *) missing "module $path is compressed in a way the tier does not unpack" ;;
        esac || missing "can't copy module $path"
        echo "$file" >>"$kernel_dir/modules/order"
    done
    rm -rf "$cache/download" "$unpacked"
    echo "$version" >"$kernel_dir/version"
    echo "$key" >"$kernel_dir/key"
    fetched="fetched now"
fi
version=$(cat "$kernel_dir/version")

# The initramfs, built anew each time (it takes a moment) from this directory's files.
work=$cache/initramfs.tmp
rm -rf "$work"
mkdir -p "$work"/{bin,dev,proc,sys,mnt}
cp /bin/busybox "$work/bin/busybox" || missing "can't copy /bin/busybox"
install -m 755 "$source_dir/init" "$work/init"
cc -static -O2 -Wall -Wextra -Werror -o "$work/bin/quota_guest" "$source_dir/quota_guest.c" ||
    missing "can't build the guest's program statically (libc6-dev)"
cp -r "$kernel_dir/modules" "$work/modules"

(cd "$work" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$cache/initramfs.cpio.tmp" ||
    missing "cpio failed"
mv "$cache/initramfs.cpio.tmp" "$cache/initramfs.cpio"
cp "$kernel_dir/vmlinuz" "$cache/vmlinuz"
rm -rf "$work"
echo "$version" >"$cache/ready"
echo "kernel tier: Linux $version from $image_package $package_version ($fetched), modules in" \
    "order: $(paste -sd' ' "$kernel_dir/modules/order")" | tee "$cache/summary"
