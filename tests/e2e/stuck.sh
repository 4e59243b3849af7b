#!/usr/bin/env bash
# Pemla measures on whatever the desktop does: a session bus or an X server stopped (SIGSTOP)
# while the window is used, a session bus killed, and an X server killed.
# usage: stuck.sh PEMLA CASE   (CASE: bus-stopped | bus-stopped-exit | bus-killed | x-stopped | x-killed)
# Readouts are counted on the metrics page (pemla_readouts_total), alarm commands by the
# times they ran: with the X server stopped, channel 3's joystick fails and its "lost" comes
# at the fifth readout; with the bus stopped, channel 4 is switched on above its high limit
# (bus-stopped-exit: then SIGTERM must save and end Pemla, the bus still stopped).
# The bus cases run LXQt's panel as the tray's StatusNotifierItem host, so that the icons are
# items on the bus; with the bus killed, trayer (an XEmbed tray) is on the display too.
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

# A StatusNotifierItem host on the session bus: LXQt's panel with its tray alone, which takes
# no XEmbed icons.
start_sni_host() {
    need_tools lxqt-panel gdbus
    mkdir -p "$work/home/.config/lxqt"
    printf '[General]\n__userfile__=true\n\n[panel1]\nplugins=tray\nposition=Top\nheight=32\n\n[tray]\ntype=statusnotifier\n' \
        >"$work/home/.config/lxqt/panel.conf"
    HOME=$work/home XDG_CONFIG_HOME= lxqt-panel >"$work/panel.log" 2>&1 &
    pids+=($!)
    wait_for 10 has_name org.kde.StatusNotifierWatcher ||
        fail "LXQt's panel put no StatusNotifierWatcher on the bus: $(cat "$work/panel.log")"
}
# Pemla's items on the bus, as their bus names.
sni_items() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "org.kde.StatusNotifierItem-$pemla_pid-[0-9]*"
}
# Pemla's icons in an XEmbed tray.
xembed_icons() { tray_windows "$pemla_pid"; }
# Waits until a check holds, for at most the given seconds; says how long it took.
within() { # seconds, what, command...
    local seconds=$1 what=$2 t0
    shift 2
    t0=$(date +%s%N)
    until "$@"; do
        [ $(($(date +%s%N) - t0)) -lt $((seconds * 1000000000)) ] || return 1
        sleep 0.05
    done
    echo "$what after $((($(date +%s%N) - t0) / 1000000)) ms"
}
title_is() { [ "$(icon_name "$window")" = "$1" ]; }

launched=$(date +%s%N)
case $case_name in
bus-*)
    start_session_bus || fail "no session bus"
    bus_daemon=${pids[-1]}
    start_sni_host
    ;;
*) no_session_bus ;;
esac
if [ "$case_name" = bus-killed ]; then
    need_tools trayer
    trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
        >"$work/trayer.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do xdotool search --classname '^trayer$' >/dev/null 2>&1 && break; sleep 0.05; done
    xdotool search --classname '^trayer$' >/dev/null 2>&1 || fail "trayer did not start"
fi
fail_joystick=--simulate-fail=2
[[ $case_name == bus-* ]] && fail_joystick=
LANG=C.UTF-8 "$work/pemla" --simulate=25,25,25,25 $fail_joystick >"$work/pemla.log" 2>&1 &
pemla_pid=$!
pids+=($pemla_pid)
find_pemla_window "$pemla_pid" 5 || fail "no window named Pemla appeared"

# What a stopped desktop must not stop: a readout every 1.6 s and the alarm command.
check_pace() { # readouts to wait for[, alarm to look for ("3 lost")]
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
    [ $# -ge 2 ] || return 0
    grep -q " $2\$" "$work/alarms" 2>/dev/null ||
        fail "no alarm command '$2' by readout $1: $(cat "$work/alarms" 2>/dev/null)"
    local at
    at=$(awk -v c="${2% *}" -v s="${2#* }" '$2 == c && $3 == s { print $1; exit }' "$work/alarms")
    echo "alarm '$2' at $(echo "scale=2; ($at - $launched) / 1000000000" | bc) s"
}

# With Pemla's three items on the bus and its window shown, stops the bus and ticks channel 4: a
# new item on a bus that does not answer, whose connection waits for the bus. The window does not:
# it shows channel 4 at the next readout, and takes the next click.
stop_bus_and_tick_channel_4() {
    bus_pid=$bus_daemon
    within 10 "three items on the bus" eval '[ "$(sni_items | wc -l)" -eq 3 ]' ||
        fail "Pemla's items on the bus: $(sni_items | tr '\n' ' ')"
    show_window
    kill -STOP "$bus_pid"
    stopped+=($bus_pid)
    click_channel 4
    within 3 "channel 4 shown, the bus stopped," title_is "   25   25   25   25 °C" ||
        fail "the window did not show channel 4 within 3 s of the click: '$(icon_name "$window")'"
}

case $case_name in
bus-stopped)
    stop_bus_and_tick_channel_4
    click_channel 1 # off: its item leaves while channel 4's waits for the bus
    within 3 "channel 1 gone, the bus stopped," title_is "   25   25   25 °C" ||
        fail "the window did not show channel 1 off within 3 s of the click: '$(icon_name "$window")'"
    # Two readouts more: the first with channel 4 was its alarm's.
    check_pace $(($(readouts) + 2)) "4 high"
    kill -CONT "$bus_pid"
    # Once the bus answers, the items are those of channels 2 to 4.
    within 10 "items of channels 2 to 4 on the bus" eval '[ "$(sni_items | sort | tr "\n" " ")" = "$(printf "org.kde.StatusNotifierItem-%s-%s\n" $pemla_pid 1 $pemla_pid 2 $pemla_pid 3 | sort | tr "\n" " ")" ]' ||
        fail "Pemla's items on the bus after it answered again: $(sni_items | tr '\n' ' ')"
    ;;
bus-stopped-exit)
    stop_bus_and_tick_channel_4
    # SIGTERM saves and ends all the same.
    kill -TERM "$pemla_pid"
    within 8 "Pemla ended after SIGTERM, the bus stopped," eval '! kill -0 $pemla_pid 2>/dev/null' ||
        fail "Pemla still runs 8 s after SIGTERM with the bus stopped"
    wait "$pemla_pid"
    status=$?
    [ $status -eq 0 ] || fail "SIGTERM with the bus stopped ended Pemla with status $status"
    awk '/^\[KANAVA4\]/ { s = 1; next } /^\[/ { s = 0 } s && /^Use=/ { print; exit }' "$work/pemla.INI" |
        grep -qx 'Use=1' || fail "channel 4 is not saved on: $(cat "$work/pemla.INI")"
    kill -CONT "$bus_pid" # a stopped process would outlive the test's cleanup
    ;;
bus-killed)
    within 10 "three items on the bus" eval '[ "$(sni_items | wc -l)" -eq 3 ]' ||
        fail "Pemla's items on the bus: $(sni_items | tr '\n' ' ')"
    [ "$(xembed_icons | wc -l)" -eq 0 ] || fail "XEmbed icons beside the items: $(xembed_icons | wc -l)"
    kill -KILL "$bus_daemon"
    within 5 "three icons in trayer" eval '[ "$(xembed_icons | wc -l)" -eq 3 ]' ||
        fail "trayer shows $(xembed_icons | wc -l) Pemla icons 5 s after the bus died, expected 3"
    check_pace $(($(readouts) + 2))
    kill -0 "$pemla_pid" 2>/dev/null || fail "Pemla ended"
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
