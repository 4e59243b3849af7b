#!/usr/bin/env bash
# Runs a test of the program on a private session bus that ends with it (the tray and alarm tests).
# usage: run-sni-test.sh PEMLA TEST [GTEST OPTIONS...]   (exit 77: dbus-daemon is not installed)
set -uo pipefail

pemla=$1
test=$2
shift 2
command -v dbus-daemon >/dev/null || { echo "SKIP: dbus-daemon is not installed"; exit 77; }

work=$(mktemp -d)
export XDG_DATA_HOME=$work/data # the log of the Pemla under test stays in here
bus_pid=
cleanup() {
    # Copies of the program that a crashed test left behind run from its scratch folders here.
    for proc in /proc/[0-9]*; do
        [[ $(readlink "$proc/exe" 2>/dev/null) == "$work"/* ]] && kill "${proc#/proc/}" 2>/dev/null
    done
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Only the test and the program on the bus: no services started on demand.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 \
    3>"$work/address" >/dev/null 2>"$work/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
if [ ! -s "$work/address" ]; then
    echo "FAIL: dbus-daemon did not start: $(cat "$work/bus.log")"
    exit 1
fi
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/address")
unset DBUS_SESSION_BUS_PID DISPLAY WAYLAND_DISPLAY
export TMPDIR=$work

"$test" "$pemla" "$@"
