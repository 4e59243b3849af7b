#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its control fields, its files and the program inside it.
set -uo pipefail
build=$1 here=$(cd "$(dirname "$0")" && pwd) version=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
out=$build/tests/package/deb
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out") || { echo "FAIL: cpack -G DEB"; exit 1; }

deb=$out/pemla_${version}_amd64.deb
[ -f "$deb" ] || { echo "FAIL: no $deb; cpack made: $(ls "$out")"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "== dpkg-deb -f"
dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pemla ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//')
for package in fonts-liberation libqt6widgets6 libqt6gui6 libc6; do
    grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done

echo "== dpkg-deb -c"
listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c"
echo "$listing"
if ! diff -u "$here/expected-files.txt" \
    <(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing" | LC_ALL=C sort); then
    fail "the package's files differ from expected-files.txt (- expected, + packaged)"
fi
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/pemla$' <<<"$listing" || fail "usr/bin/pemla is not root's 0755"

# The postinst that applies the udev rule at once is there and may run.
postinst=$(dpkg-deb -I "$deb" postinst) || fail "the package has no postinst"
grep -q 'udevadm trigger --subsystem-match=input' <<<"$postinst" || fail "the postinst does not reapply the input rules"
info=$(dpkg-deb -I "$deb")
grep -qE '^ +[0-9]+ bytes, +[0-9]+ lines +\* +postinst' <<<"$info" ||
    fail "the postinst is not executable: $(grep postinst <<<"$info")"

# The program in the package runs and is the one built.
tree=$out/tree
dpkg-deb -x "$deb" "$tree" || fail "dpkg-deb -x"
got=$("$tree/usr/bin/pemla" --version) || fail "the packaged pemla --version failed"
[ "$got" = "pemla $version" ] || fail "the packaged pemla --version says '$got'"
if command -v readelf >/dev/null && readelf -S "$tree/usr/bin/pemla" | grep -q '\.debug_info'; then
    fail "the packaged pemla keeps its debug information"
fi

# The service unit is valid for systemd and runs the packaged program, headless, without Qt's widgets.
if command -v systemd-analyze >/dev/null; then
    echo "== systemd-analyze verify"
    # The unit as installed, but running the program from the unpacked package.
    mkdir -p "$out/unit"
    sed "s|/usr/bin/pemla|$tree/usr/bin/pemla|" "$tree/usr/lib/systemd/system/pemla.service" \
        >"$out/unit/pemla.service"
    systemd-analyze verify --man=no "$out/unit/pemla.service" || fail "systemd-analyze verify pemla.service"
    echo "== systemd-analyze security"
    systemd-analyze security --offline=yes "$out/unit/pemla.service" | tail -n 1
fi
# The packaged service finds its export modules where the package put them.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[KANAVA1]\nUse=1\n[METRICS]\nListen=%s\n' "$port" >"$out/service.INI"
"$tree/usr/bin/pemla" --headless --settings="$out/service.INI" --simulate=25,40,-5,80 2>"$out/service.err" &
service=$!
page=
for _ in $(seq 50); do
    page=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
        "http://127.0.0.1:$port/metrics" 2>/dev/null) && grep -q '^pemla_temperature_celsius{channel="1"}' <<<"$page" && break
    sleep 0.2
done
kill -TERM "$service"
wait "$service" || fail "the packaged service ended with status $?"
grep -q '^pemla_temperature_celsius{channel="1"}' <<<"$page" ||
    fail "the packaged service served no metrics: $(cat "$out/service.err")"
ldd "$tree/usr/bin/pemla-headless" | grep -q libQt6 && fail "pemla-headless loads Qt: $(ldd "$tree/usr/bin/pemla-headless")"

[ "$failures" -eq 0 ] && echo "PASS" || { echo "$failures failure(s)"; exit 1; }
