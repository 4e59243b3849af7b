#!/usr/bin/env bash
# Pemla measures on whatever the desktop does: a session bus or an X server stopped (SIGSTOP)
# while the window is used, and an X server killed.
# usage: stuck.sh PEMLA CASE   (CASE: bus-stopped | x-stopped | x-killed)
# Readouts are counted on the metrics page (pemla_readouts_total), alarm commands by the
# times they ran: with the X server stopped, channel 3's joystick fails and its "lost" comes
# at the fifth readout; with the bus stopped, channel 4 is switched on above its high limit.
set -uo pipefail

pemla=$1
case_name=$2
source "$(dirname "$0")/xsession.sh"
need_tools Xvfb openbox xprop xdotool xwininfo curl dbus-daemon
stopped=() # processes this test stopped: a stopped process ends only once continued
fail() {
    for p in "${stopped[@]}"; do kill -CONT "$p" 2>/dev/null; done
    echo "FAIL: $*"
    echo "--- pemla's standard error:"
    cat "$work/pemla.log" 2>/dev/null
    exit 1
}
start_x_session || fail "no X server"
xvfb_pid=${pids[0]}
cp "$pemla" "$work/pemla"
cp "$(dirname "$pemla")/pemla-metrics.so" "$work/" || fail "no pemla-metrics.so beside $pemla"
# A free port for the metrics page.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/record.sh" <<SCRIPT
#!/bin/sh
echo "\$(date +%s%N) \$*" >>"$work/alarms"
SCRIPT
chmod +x "$work/record.sh"
{
    printf '[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n[KANAVA3]\nUse=1\n[KANAVA4]\nUse=0\nAlarmHigh=20\n'
    printf '[PEMLA]\nAlarmCommand=%s %%c %%s\n' "$work/record.sh"
    printf '[METRICS]\nListen=127.0.0.1:%s\n' "$port"
} >"$work/pemla.INI"

readouts() {
    curl -s -m 2 "http://127.0.0.1:$port/metrics" | sed -n 's/^pemla_readouts_total \([0-9]*\)$/\1/p'
}
# Seconds since the start, with hundredths.
since_start() { echo "scale=2; ($(date +%s%N) - $launched) / 1000000000" | bc; }

show_window() {
    xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowmap --sync "$window"
    # Where the window manager puts it depends on where the pointer last was: the clicks below
    # need its rows on screen.
    xdotool windowmove --sync "$window" 0 0 >/dev/null 2>&1 || true
    sleep 0.2 # the window manager's own placement, if it still comes, comes first
    for _ in $(seq 40); do
        xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
        sleep 0.05
    done
    fail "the window did not show"
}

# Clicks channel N's check box in the shown window, at its place on the screen as the X server
# has it now (the window manager may still move the window after it shows).
click_channel() { # channel
    local info x y height menu
    info=$(xwininfo -id "$window")
    x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
    height=$(sed -n 's/^ *Height: //p' <<<"$info")
    menu=$((height - 273)) # the client area is 273 high below the menu bar
    # The check box of row N: 16 + 16 in, 16 + 40 + 48 (N-1) + 12 down in the client area.
    xdotool mousemove --sync $((x + 50)) $((y + menu + 16 + 40 + 48 * ($1 - 1) + 12 + 8)) click 1
}

launched=$(date +%s%N)
case $case_name in
bus-stopped) start_session_bus || fail "no session bus" ;;
*) no_session_bus ;;
esac
fail_joystick=--simulate-fail=2
[ "$case_name" = bus-stopped ] && fail_joystick=
LANG=C.UTF-8 "$work/pemla" --simulate=25,25,25,25 $fail_joystick >"$work/pemla.log" 2>&1 &
pemla_pid=$!
pids+=($pemla_pid)
find_pemla_window "$pemla_pid" 5 || fail "no window named Pemla appeared"

# What a stopped desktop must not stop: a readout every 1.6 s and the alarm command.
check_pace() { # readouts to wait for, alarm to look for ("3 lost")
    local before after t0 t1 n
    t0=$(since_start)
    before=$(readouts)
    [ -n "$before" ] || fail "the metrics page did not answer"
    for _ in $(seq 150); do
        n=$(readouts)
        [ -n "$n" ] && [ "$n" -ge "$1" ] && break
        sleep 0.1
    done
    after=$(readouts)
    t1=$(since_start)
    echo "readouts: $before at $t0 s, $after at $t1 s"
    [ -n "$after" ] && [ "$after" -ge "$1" ] || fail "no readout number $1 by $t1 s"
    # At least one readout per 1.6 s between the two looks, one less for their phase.
    local want
    want=$(echo "($t1 - $t0) / 1.6 - 1" | bc)
    [ $((after - before)) -ge "$want" ] || fail "$((after - before)) readouts in $(echo "$t1 - $t0" | bc) s"
    grep -q " $2\$" "$work/alarms" 2>/dev/null ||
        fail "no alarm command '$2' by readout $1: $(cat "$work/alarms" 2>/dev/null)"
    local at
    at=$(awk -v c="${2% *}" -v s="${2#* }" '$2 == c && $3 == s { print $1; exit }' "$work/alarms")
    echo "alarm '$2' at $(echo "scale=2; ($at - $launched) / 1000000000" | bc) s"
}

case $case_name in
bus-stopped)
    bus_pid=${pids[-2]}
    show_window
    kill -STOP "$bus_pid"
    stopped+=($bus_pid)
    click_channel 4 # a new tray item on a bus that does not answer
    # Two readouts after the click: the first with channel 4 is its alarm's.
    check_pace $(($(readouts) + 2)) "4 high"
    kill -CONT "$bus_pid"
    # The click was taken: once the bus answers, channel 4 shows in the title.
    for _ in $(seq 100); do
        [ "$(icon_name "$window")" = "   25   25   25   25 °C" ] && break
        sleep 0.1
    done
    [ "$(icon_name "$window")" = "   25   25   25   25 °C" ] ||
        fail "channel 4 was not switched on: '$(icon_name "$window")'"
    ;;
x-stopped)
    show_window
    kill -STOP "$xvfb_pid"
    stopped+=($xvfb_pid)
    # The sixth readout: channel 3's fifth failure in a row was the one before.
    check_pace 6 "3 lost"
    kill -CONT "$xvfb_pid"
    kill -0 "$pemla_pid" 2>/dev/null || fail "Pemla ended"
    ;;
x-killed)
    show_window
    click_channel 1 # off: the settings have changed
    # Handled once a readout shows channel 1 gone.
    for _ in $(seq 80); do
        [ "$(icon_name "$window")" = "   25  ??? °C" ] && break
        sleep 0.05
    done
    [ "$(icon_name "$window")" = "   25  ??? °C" ] || fail "the click did not switch channel 1 off: '$(icon_name "$window")'"
    kill -KILL "$xvfb_pid"
    for _ in $(seq 60); do kill -0 "$pemla_pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pemla_pid" 2>/dev/null && fail "Pemla still runs 3 s after its X server died"
    wait "$pemla_pid"
    echo "status $?; said: $(cat "$work/pemla.log")"
    grep -q 'the settings were saved to' "$work/pemla.log" || fail "Pemla did not say it saved"
    awk '/^\[KANAVA1\]/ { s = 1; next } /^\[/ { s = 0 } s && /^Use=/ { print; exit }' "$work/pemla.INI" |
        grep -qx 'Use=0' || fail "channel 1 is not saved off: $(cat "$work/pemla.INI")"
    ;;
*) fail "no case $case_name" ;;
esac
echo "PASS: $case_name"
