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

cp "$work/pemla.INI" "$work/as-written.INI"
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
    cmp -s "$work/pemla.INI" "$work/as-written.INI" || fail "the service wrote its settings file"
    echo "SIG$signal: alarm command ran, status 0, settings file untouched"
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

# The README's recipe: a hand-written settings file, read-only with its folder, as a user who may
# write neither. A stop is no failure and says nothing; a second service on the file is refused,
# its lock in the runtime folder since none can be made beside the file. As root the program runs
# as nobody, who may not enter the build folder (a clone in root's home): it runs from a copy in
# the scratch folder, beside the service program it starts.
cat >"$work/pemla.INI" <<INI
[KANAVA1]
Use=1
INI
rm -f "$work"/*.lock # the runs above left theirs
chmod 0444 "$work/pemla.INI"
runtime=$(mktemp -d)
as_user=()
program=$pemla
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed"; exit 77; }
    mkdir "$work/bin"
    cp "$pemla" "$(dirname "$pemla")/pemla-headless" "$work/bin/" || fail "cannot copy the programs"
    program=$work/bin/pemla
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chown nobody "$runtime"
fi
chmod 0555 "$work"
chmod 0700 "$runtime"
first_err=$(mktemp) second_err=$(mktemp)
chmod 0666 "$first_err" "$second_err"
service=("${as_user[@]}" env -i PATH=/usr/bin:/bin HOME=/nonexistent XDG_RUNTIME_DIR="$runtime"
    "$program" --headless --settings="$work/pemla.INI" --simulate=25,40,-5,80)
"${service[@]}" 2>"$first_err" &
pid=$!
deadline=$((SECONDS + 10))
until grep -qx "$pid" "$runtime"/pemla-settings-*.lock 2>/dev/null; do
    [ $SECONDS -le $deadline ] || fail "no lock in the runtime folder: $(ls "$runtime"; cat "$first_err")"
    kill -0 "$pid" 2>/dev/null || fail "the first service ended early: $(cat "$first_err")"
    sleep 0.05
done
timeout -k 1 5 "${service[@]}" 2>"$second_err"
second=$?
[ "$second" -eq 1 ] || fail "a second service on the read-only settings file ended with $second: $(cat "$second_err")"
grep -q "running with the settings file $work/pemla.INI already (process $pid)" "$second_err" ||
    fail "the second service said: $(cat "$second_err")"
kill -TERM "$pid"
wait "$pid"
status=$?
chmod 0755 "$work"
mv "$first_err" "$work/err"
rm -rf "$runtime" "$second_err"
[ "$status" -eq 0 ] || fail "a stop with a read-only settings file ended with status $status"
[ -s "$work/err" ] && fail "a stop with a read-only settings file said something"
[ "$(cat "$work/pemla.INI")" = $'[KANAVA1]\nUse=1' ] || fail "the read-only settings file changed"
echo "read-only settings: status 0 at a stop, nothing said; a second service refused"

# A settings name that is no settings file: refused with its reason, never waited on, never read
# whole (a memory cap of 1.5 GB).
mkfifo "$work/fifo.INI"
ln -s /dev/zero "$work/zero.INI"
mkdir "$work/folder.INI"
for name in fifo zero folder; do
    (ulimit -v 1500000; timeout -k 1 5 "$pemla" --help --settings="$work/$name.INI") >/dev/null 2>"$work/err"
    status=$?
    [ "$status" -eq 0 ] || fail "--help with $name.INI as the settings file ended with status $status"
    grep -q "cannot read $work/$name.INI: it is .*, not a regular file" "$work/err" || fail "$name.INI: no reason"
done
env -i PATH=/usr/bin:/bin HOME="$work" "$pemla" --headless --settings="$work/fifo.INI" \
    --simulate=25,40,-5,80 2>"$work/err" &
pid=$!
wait_until_listening "$pid"
kill -TERM "$pid"
timeout 5 tail --pid="$pid" -f /dev/null || fail "the service on a named pipe did not end on SIGTERM"
wait "$pid" || fail "the service on a named pipe ended with status $?"
echo "a named pipe, a link to /dev/zero and a folder as settings: refused at once"
echo "PASS"
