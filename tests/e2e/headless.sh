#!/usr/bin/env bash
# Runs `pemla --headless` with no display, no Wayland and no session bus: it measures, runs the alarm
# command, loads no GUI library, and ends with status 0 on SIGTERM and on SIGINT.
# usage: headless.sh PEMLA
set -uo pipefail
pemla=$1
work=$(mktemp -d)
trap 'kill -KILL "${pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -f "$work/err" ] && sed 's/^/  stderr: /' "$work/err"; exit 1; }

# Waits until process $1 has SIGHUP, SIGINT and SIGTERM blocked: from then on its loop reads them.
wait_until_listening() {
    local deadline=$((SECONDS + 10)) mask
    while [ $SECONDS -le $deadline ]; do
        mask=$(awk '/^SigBlk:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
        [ -n "$mask" ] && (( (16#$mask & 0x4003) == 0x4003 )) && return 0
        sleep 0.05
    done
    fail "pemla --headless never took SIGTERM"
}

# Channel 2 (40 °C) is above its high limit; the alarm command writes its arguments.
cat >"$work/alarm.sh" <<'SH'
#!/bin/sh
echo "$@" >>"$(dirname "$0")/alarms"
SH
chmod +x "$work/alarm.sh"
cat >"$work/pemla.INI" <<INI
[KANAVA1]
Use=1
[KANAVA2]
Use=1
AlarmHigh=30
[PEMLA]
AlarmCommand=$work/alarm.sh %c %s %t
INI

for signal in TERM INT; do
    rm -f "$work/alarms"
    env -i PATH=/usr/bin:/bin HOME="$work" "$pemla" --headless --settings="$work/pemla.INI" \
        --simulate=25,40,-5,80 2>"$work/err" &
    pid=$!
    deadline=$((SECONDS + 10))
    until [ -s "$work/alarms" ]; do
        [ $SECONDS -le $deadline ] || fail "no alarm command ran within 10 s"
        kill -0 "$pid" 2>/dev/null || fail "pemla --headless ended early"
        sleep 0.1
    done
    [ "$(cat "$work/alarms")" = "2 high 40" ] || fail "the alarm command got '$(cat "$work/alarms")'"
    maps=$(cat "/proc/$pid/maps")
    for library in libQt6Widgets libQt6Gui libxcb libX11 libwayland; do
        grep -q "$library" <<<"$maps" && fail "the headless program loaded $library"
    done
    kill -"$signal" "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "SIG$signal ended it with status $status"
    [ -s "$work/err" ] && fail "it wrote to standard error"
    grep -q '^Count0=' "$work/pemla.INI" || fail "the settings were not saved at exit"
    echo "SIG$signal: alarm command ran, status 0, settings saved"
done

# Where a session bus is, the alarm becomes a desktop notification: critical, naming the channel.
if command -v dbus-daemon >/dev/null && command -v dbus-monitor >/dev/null; then
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || fail "no private bus"
    address=$(head -n 1 <<<"$bus") bus_pid=$(tail -n 1 <<<"$bus")
    trap 'kill -KILL "${pid:-}" "${monitor:-}" "$bus_pid" 2>/dev/null; rm -rf "$work"' EXIT
    DBUS_SESSION_BUS_ADDRESS=$address dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" \
        >"$work/monitor" 2>&1 &
    monitor=$!
    deadline=$((SECONDS + 10))
    until grep -q 'NameAcquired' "$work/monitor" 2>/dev/null; do
        [ $SECONDS -le $deadline ] || fail "dbus-monitor did not start"
        sleep 0.05
    done
    rm -f "$work/alarms"
    env -i PATH=/usr/bin:/bin HOME="$work" DBUS_SESSION_BUS_ADDRESS="$address" "$pemla" --headless \
        --settings="$work/pemla.INI" --simulate=25,40,-5,80 2>"$work/err" &
    pid=$!
    deadline=$((SECONDS + 10))
    until grep -q 'string "40 °C, yläraja 30 °C"' "$work/monitor"; do
        [ $SECONDS -le $deadline ] || fail "no Notify on the session bus: $(cat "$work/monitor")"
        sleep 0.1
    done
    notify=$(sed -n '/member=Notify/,$p' "$work/monitor")
    grep -q 'string "urgency"' <<<"$notify" && grep -q 'byte 2' <<<"$notify" || fail "not critical: $notify"
    grep -q 'string "desktop-entry"' <<<"$notify" || fail "no desktop-entry hint: $notify"
    grep -q 'string "Kanava 2: hälytys"' <<<"$notify" || fail "not the short summary: $notify"
    grep -A2 'string "sound-name"' <<<"$notify" | grep -q 'string "dialog-warning"' ||
        fail "no sound-name hint: $notify"
    # An alarm entered never expires: the last argument, expire_timeout, is 0.
    grep -q '^ *int32 0$' <<<"$notify" || fail "expire_timeout is not 0: $notify"
    kill -TERM "$pid"
    wait "$pid" || fail "with a session bus, SIGTERM ended it with status $?"
    kill "$monitor" "$bus_pid"
    echo "session bus: one critical Notify for channel 2"
fi

# With [MQTT], the readings reach a real broker, retained.
if command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null; then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    broker=$!
    trap 'kill -KILL "${pid:-}" "${broker:-}" 2>/dev/null; rm -rf "$work"' EXIT
    metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cp "$work/pemla.INI" "$work/mqtt.INI"
    printf '[MQTT]\nHost=127.0.0.1\nPort=%s\nTopic=koe\n[METRICS]\nListen=%s\n' "$port" "$metrics_port" \
        >>"$work/mqtt.INI"
    env -i PATH=/usr/bin:/bin HOME="$work" "$pemla" --headless --settings="$work/mqtt.INI" \
        --simulate=25,40,-5,80 2>"$work/err" &
    pid=$!
    deadline=$((SECONDS + 10))
    until got=$(mosquitto_sub -p "$port" -t koe/kanava2 -t koe/kanava2/alarm -v -F '%r %t %p' -C 2 -W 1 2>/dev/null) &&
        [ "$got" = $'1 koe/kanava2 40.0\n1 koe/kanava2/alarm high' ]; do
        [ $SECONDS -le $deadline ] || fail "the broker holds '$got' for channel 2"
        sleep 0.2
    done
    page=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
        "http://127.0.0.1:$metrics_port/metrics") || fail "no metrics page on port $metrics_port"
    awk '$1 == "pemla_temperature_celsius{channel=\"2\"}" && $2 > 39.99 && $2 < 40.01 { found = 1 }
         END { exit !found }' <<<"$page" || fail "the metrics page lacks channel 2 at 40 °C: $page"
    kill -TERM "$pid"
    wait "$pid" || fail "with MQTT, SIGTERM ended it with status $?"
    [ "$(mosquitto_sub -p "$port" -t koe/status -C 1 -W 2)" = offline ] || fail "no retained offline at exit"
    kill "$broker"
    echo "MQTT: channel 2 retained as 40.0 and high; offline at exit; metrics served"
fi

# A settings file it may not write: an unchanged table is no failure ...
chmod 0444 "$work/pemla.INI"
chmod 0555 "$work"
outside=$(mktemp)
chmod 0666 "$outside"
setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin HOME=/nonexistent \
    "$pemla" --headless --settings="$work/pemla.INI" --simulate=25,40,-5,80 2>"$outside" &
pid=$!
wait_until_listening "$pid"
kill -TERM "$pid"
wait "$pid"
status=$?
chmod 0755 "$work"
mv "$outside" "$work/err"
[ "$status" -eq 0 ] || fail "an unchanged read-only settings file ended it with status $status"
echo "PASS"
