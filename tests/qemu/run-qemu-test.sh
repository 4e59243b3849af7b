#!/bin/bash
# Boots the static test guest as /init under qemu with the fetched kernel; passes only when the guest prints PASS.
# With the service (pemla-headless, its metrics module beside it) and i2cset, the guest also has the service read
# an I²C sensor made on the kernel's i2c-stub.
set -euo pipefail

SKIP=77
MODULES=(evdev joydev uinput)

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 KERNELDIR GUESTBINARY [PEMLA-HEADLESS]" >&2
    exit 2
fi
kernel_dir=$1
guest=$2
headless=${3:-}

skip() {
    echo "SKIPPED: $*"
    exit "$SKIP"
}

command -v qemu-system-x86_64 >/dev/null ||
    skip "qemu-system-x86_64 is not installed (apt-get install qemu-system-x86)"
command -v cpio >/dev/null || skip "cpio is not installed (apt-get install cpio)"
for f in vmlinuz "${MODULES[@]/%/.ko}"; do
    [ -s "$kernel_dir/$f" ] ||
        skip "$kernel_dir/$f is missing; run tests/qemu/fetch-kernel.sh $kernel_dir first"
done
if [ ! -x "$guest" ]; then
    echo "FAIL: the guest program $guest does not exist or is not executable" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pemla-qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/root/modules"
cp "$guest" "$work/root/init"
chmod 0755 "$work/root/init"
for m in "${MODULES[@]}"; do
    cp "$kernel_dir/$m.ko" "$work/root/modules/"
done

# A program with the libraries it links, at their own paths.
copy_program() { # PROGRAM [NAME-IN-/bin]
    mkdir -p "$work/root/bin"
    cp "$1" "$work/root/bin/${2:-$(basename "$1")}"
    local lib
    for lib in $(ldd "$1" | grep -oE '/[^ ]+'); do
        mkdir -p "$work/root$(dirname "$lib")"
        cp -L "$lib" "$work/root$lib"
    done
}
# The sensor check: i2c-stub's modules, the service with its metrics module, and i2cset.
i2cset=$(command -v i2cset || true)
metrics=$(dirname "${headless:-/nonexistent}")/pemla-metrics.so
if [ -n "$headless" ] && [ -x "$headless" ] && [ -f "$metrics" ] && [ -n "$i2cset" ] &&
    [ -s "$kernel_dir/modules.list" ]; then
    while read -r m; do
        cp "$kernel_dir/$m.ko" "$work/root/modules/"
    done <"$kernel_dir/modules.list"
    copy_program "$headless" pemla-headless
    copy_program "$metrics"
    copy_program "$i2cset"
    mkdir -p "$work/root/tmp"
else
    echo "note: no pemla-headless with pemla-metrics.so, i2cset (apt-get install i2c-tools) or i2c-stub in $kernel_dir: the sensor check is skipped"
fi
# udevadm with its libraries, systemd's input and seat rules and Pemla's rule: the guest asks udev what
# it makes of a game port. Without udevadm on the host the guest skips that check.
udevadm=$(command -v udevadm || true)
rules_dir=/usr/lib/udev/rules.d
[ -d "$rules_dir" ] || rules_dir=/lib/udev/rules.d
if [ -n "$udevadm" ] && [ -f "$rules_dir/70-uaccess.rules" ]; then
    mkdir -p "$work/root/bin" "$work/root/usr/lib/udev/rules.d" "$work/root/etc/udev/rules.d" "$work/root/run"
    cp "$udevadm" "$work/root/bin/udevadm"
    for lib in $(ldd "$udevadm" | grep -oE '/[^ ]+'); do
        mkdir -p "$work/root$(dirname "$lib")"
        cp -L "$lib" "$work/root$lib"
    done
    for r in 60-input-id.rules 70-uaccess.rules 71-seat.rules 73-seat-late.rules; do
        [ -f "$rules_dir/$r" ] && cp "$rules_dir/$r" "$work/root/usr/lib/udev/rules.d/"
    done
    cp "$(dirname "$0")/../../packaging/70-pemla-gameport.rules" "$work/root/etc/udev/rules.d/"
fi
(cd "$work/root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) |
    gzip -1 >"$work/initrd.gz"

log=$work/serial.log
start=$(date +%s%N)
rc=0
timeout 120 qemu-system-x86_64 -accel tcg -m 256M -nographic -no-reboot -nic none \
    -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet" </dev/null >"$log" 2>&1 || rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
seconds=$((ms / 1000)).$(printf '%03d' $((ms % 1000)))

# The firmware and the kernel put terminal control sequences on the serial line; drop them and the carriage returns.
sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[A-Za-z]//g' -e 's/\r//g' "$log" >"$log.txt"
echo "serial output (qemu ran ${seconds} s, exit status $rc):"
grep -v '^[[:space:]]*$' "$log.txt" || true
if [ "$rc" -eq 124 ]; then
    echo "FAIL: the guest did not power off within 120 s"
    exit 1
fi
if grep -q 'FAIL: ' "$log.txt"; then
    echo "FAIL: the guest reported failures:"
    grep -o 'FAIL: .*' "$log.txt"
    exit 1
fi
if ! grep -qx 'PASS' "$log.txt"; then
    echo "FAIL: the guest never printed PASS"
    exit 1
fi
echo "PASS: the guest passed every check"
