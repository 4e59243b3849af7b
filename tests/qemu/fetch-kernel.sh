#!/bin/bash
# Puts Debian 12's kernel, its evdev, joydev, uinput, i2c-dev, i2c-stub and lm75 modules and what they depend on in
# DESTDIR for the qemu test (never installs them), with modules.list naming them in the order they load.
set -euo pipefail

MODULES=(evdev uinput joydev i2c-dev i2c-stub lm75)

die() {
    echo "fetch-kernel: $*" >&2
    exit 1
}

[ $# -eq 1 ] || die "usage: $0 DESTDIR"
dest=$1

complete() {
    [ -s "$dest/vmlinuz" ] && [ -s "$dest/modules.list" ] || return 1
    local m
    for m in "${MODULES[@]}"; do
        grep -qx "$m" "$dest/modules.list" || return 1
    done
    while read -r m; do
        [ -s "$dest/$m.ko" ] || return 1
    done <"$dest/modules.list"
}

if complete; then
    echo "fetch-kernel: $dest already has vmlinuz and the modules; nothing to do"
    exit 0
fi

mkdir -p "$dest" || die "cannot create $dest"
[ -w "$dest" ] || die "cannot write to $dest"

for tool in apt-get apt-cache dpkg-deb; do
    command -v "$tool" >/dev/null || die "cannot find $tool; this script needs a Debian-based system"
done

# The image package that linux-image-amd64 currently points at, e.g. linux-image-6.1.0-58-amd64.
image_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *|\{0,1\}Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}

package=$(image_package || true)
if [ -z "$package" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "fetch-kernel: linux-image-amd64 is unknown to apt; running apt-get update"
        apt-get update -qq || die "apt-get update failed; check the network and /etc/apt/sources.list"
        package=$(image_package || true)
    fi
    [ -n "$package" ] || die "apt does not know linux-image-amd64; run 'apt-get update' as root (needs Debian 12's main archive in the apt sources)"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pemla-kernel.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# As root, apt downloads as its own user _apt, which must be able to write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$scratch" || die "cannot hand $scratch to apt's download user _apt"
fi

echo "fetch-kernel: downloading $package (about 70 MB)"
(cd "$scratch" && apt-get download -q "$package") ||
    die "apt-get download $package failed; check the network, or run 'apt-get update' as root if the package list is stale"

deb=$(find "$scratch" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
[ -n "$deb" ] || die "apt-get download left no ${package}_*.deb in $scratch"
dpkg-deb -x "$deb" "$scratch/root" || die "cannot unpack $deb with dpkg-deb"

vmlinuz=$(find "$scratch/root/boot" -maxdepth 1 -name 'vmlinuz-*' | head -n 1)
[ -n "$vmlinuz" ] || die "$deb holds no boot/vmlinuz-*"

# A module's file, and what it needs loaded first: the depends= entry of its .modinfo section (the
# package has no modules.dep; depmod makes that at installation).
module_file() {
    find "$scratch/root/lib/modules" -type f \( -name "$1.ko" -o -name "$1.ko.xz" \) | head -n 1
}
module_depends() {
    local file=$1 plain=$scratch/modinfo.ko
    case $file in
    *.xz) xz -dc "$file" >"$plain" || die "cannot decompress $file" ;;
    *) cp "$file" "$plain" || die "cannot copy $file" ;;
    esac
    objcopy -O binary --only-section=.modinfo "$plain" "$scratch/modinfo" ||
        die "cannot read the .modinfo section of $file with objcopy"
    tr '\0' '\n' <"$scratch/modinfo" | sed -n 's/^depends=//p' | tr ',' ' '
}

# The modules with what each needs before it: a module after its dependencies.
declare -A listed=()
order=()
add_module() { # NAME
    local name=$1 file d
    [ -z "${listed[$name]:-}" ] || return 0
    file=$(module_file "$name")
    [ -n "$file" ] || file=$(module_file "${name//_/-}")
    [ -n "$file" ] || die "$deb holds no $name.ko or $name.ko.xz"
    listed[$name]=$file
    for d in $(module_depends "$file"); do
        add_module "$d"
    done
    order+=("$name")
}
for tool in objcopy xz; do
    command -v "$tool" >/dev/null || die "cannot find $tool (apt-get install binutils xz-utils)"
done
for m in "${MODULES[@]}"; do
    add_module "$m"
done

# Everything goes to temporary names first, so an interrupted run never looks complete.
for m in "${order[@]}"; do
    found=${listed[$m]}
    [ -f "$found" ] || die "$deb holds no $found"
    case $found in
    *.xz)
        command -v xz >/dev/null || die "$found is xz-compressed and xz is not installed"
        xz -dc "$found" >"$dest/$m.ko.part" || die "cannot decompress $found"
        ;;
    *) cp "$found" "$dest/$m.ko.part" || die "cannot copy $found to $dest" ;;
    esac
done
cp "$vmlinuz" "$dest/vmlinuz.part" || die "cannot copy $vmlinuz to $dest"
for m in "${order[@]}"; do
    mv -f "$dest/$m.ko.part" "$dest/$m.ko"
done
printf '%s\n' "${order[@]}" >"$dest/modules.list"
mv -f "$dest/vmlinuz.part" "$dest/vmlinuz"
basename "$vmlinuz" | sed 's/^vmlinuz-//' >"$dest/version"

echo "fetch-kernel: $dest now has $(basename "$vmlinuz") and the modules ${order[*]}"
