#!/usr/bin/env bash
# The MQTT module in the running service against Debian's mosquitto: fixed temperatures are sent once
# (not at every readout), and a topic saved in ISO-8859-1 is refused with a message while the service
# runs on.
# usage: service.sh PEMLA
set -uo pipefail
pemla=$1
command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null || { echo "SKIP: no mosquitto"; exit 0; }
work=$(mktemp -d)
trap 'kill -KILL ${good:-} ${latin:-} ${sub:-} ${broker:-} 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    for f in good.err latin.err messages broker.log; do [ -f "$work/$f" ] && sed "s/^/  $f: /" "$work/$f"; done
    exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_dest file %s\n' "$port" "$work/broker.log" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>/dev/null &
broker=$!
deadline=$((SECONDS + 5))
until mosquitto_sub -p "$port" -t x -W 1 -C 1 -E 2>/dev/null; do
    [ $SECONDS -le $deadline ] || fail "mosquitto did not start"
    sleep 0.05
done
mosquitto_sub -p "$port" -v -t 'pemla/#' -t 'homeassistant/#' >"$work/messages" 2>/dev/null &
sub=$!

settings() { # TOPIC
    printf '[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\nAlarmHigh=30\n[MQTT]\nHost=127.0.0.1\nPort=0x%X\nTopic=%s\n' "$port" "$1"
}
mkdir "$work/good" "$work/latin"
settings 'pemla/koe' >"$work/good/pemla.INI"
settings "$(printf 'kasvihuone/l\xe4mp\xf6')" >"$work/latin/pemla.INI"
for run in good latin; do
    env -i PATH=/usr/bin:/bin HOME="$work/$run" "$pemla" --headless --settings="$work/$run/pemla.INI" \
        --simulate=25,40,-5,80 2>"$work/$run.err" &
    eval "$run=$!"
done

# Three readouts, 1.6 s apart, with the same temperatures: one value per channel on the broker.
deadline=$((SECONDS + 10))
until [ "$(grep -c '^pemla/koe/kanava1 ' "$work/messages")" -ge 1 ]; do
    [ $SECONDS -le $deadline ] || fail "no value within 10 s"
    sleep 0.1
done
sleep 3.4 # two more readouts
kill -0 "$latin" 2>/dev/null || fail "the service with an ISO-8859-1 topic ended"
kill -0 "$good" 2>/dev/null || fail "the service ended"
for n in 1 2; do
    sent=$(grep -c "^pemla/koe/kanava$n " "$work/messages")
    [ "$sent" -eq 1 ] || fail "kanava$n was sent $sent times in three readouts of the same value"
done
grep -q '^pemla/koe/kanava2 40.0$' "$work/messages" || fail "kanava2 was not 40.0"
grep -q '^pemla/koe/kanava2/alarm high$' "$work/messages" || fail "kanava2's alarm was not high"
grep -q 'Topic "kasvihuone/l\\xE4mp\\xF6" is not UTF-8 text' "$work/latin.err" ||
    fail "the ISO-8859-1 topic was not refused with a message"
grep -q 'kasvihuone' "$work/messages" && fail "something was published under the ISO-8859-1 topic"
for run in good latin; do
    kill -TERM "${!run}"
    wait "${!run}"
    status=$?
    [ "$status" -eq 0 ] || fail "the $run service ended with status $status"
done
[ -s "$work/good.err" ] && fail "the service with good settings wrote to standard error"
echo "one value per channel in three readouts; the ISO-8859-1 topic refused, the service ran on"
