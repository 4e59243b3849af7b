#!/usr/bin/env bash
# Measures the headless service's resident memory after a minute with four channels, MQTT to a real broker
# and the metrics endpoint on, against its target of 10 MiB. Needs mosquitto for the broker.
# usage: headless.sh [BUILD_DIR] [--seconds N]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build seconds=60
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) build=$1; shift ;;
    esac
done
pemla=$build/pemla
[ -x "$pemla" ] || { echo "no $pemla; build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill "${pid:-}" "${broker:-}" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

{
    for n in 1 2 3 4; do printf '[KANAVA%s]\nUse=1\nAlarmHigh=30\n' "$n"; done
    printf '[METRICS]\nListen=%s\n' "$(free_port)"
} >"$work/pemla.INI"
if command -v mosquitto >/dev/null; then
    port=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
    broker=$!
    printf '[MQTT]\nHost=127.0.0.1\nPort=%s\n' "$port" >>"$work/pemla.INI"
else
    echo "mosquitto is not installed: measuring without MQTT"
fi

env -i PATH=/usr/bin:/bin HOME="$work" "$pemla" --headless --settings="$work/pemla.INI" --simulate &
pid=$!
sleep 1
start=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
sleep "$seconds"
end=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
echo "headless resident memory: ${start} KiB after 1 s, ${end} KiB after $((seconds + 1)) s (target 10240 KiB)"
[ "$end" -le 10240 ] || echo "MISSES: resident memory ${end} KiB is over 10 MiB"
kill -TERM "$pid"
wait "$pid"
echo "exit status $?"
