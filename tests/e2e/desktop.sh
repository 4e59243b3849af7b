#!/usr/bin/env bash
# Runs the built program on a real X server with a window manager and checks what the desktop sees.
# usage: desktop.sh PEMLA CASE   (CASE: start-close | title | title-failing | title-timing)
set -uo pipefail

pemla=$1
case_name=$2
for tool in Xvfb openbox xprop xdotool wmctrl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "$0")/xsession.sh"
fail() { echo "FAIL: $*"; exit 1; }
start_x_session || fail "no X server"
copy_pemla "$pemla"

start() {
    "$work/pemla" "$@" >"$work/pemla.log" 2>&1 &
    pemla_pid=$!
    pids+=($pemla_pid)
    find_pemla_window "$pemla_pid" 5 || fail "no window named Pemla appeared"
}

wait_for_icon_name() { # expected text, seconds
    local deadline=$((SECONDS + $2)) now
    while [ $SECONDS -le $deadline ]; do
        now=$(icon_name "$window")
        [ "$now" = "$1" ] && return 0
        sleep 0.1
    done
    fail "icon name is '$now', expected '$1'"
}

case $case_name in
start-close)
    rm -f "$work/pemla.INI"
    printf '[KANAVA2]\nUse=1\n' >"$work/pemla.INI"
    start --simulate
    sleep 0.3
    xprop -id "$window" WM_STATE | grep -q 'window state: Iconic' || fail "the window did not start minimized"
    [ "$(icon_name "$window")" = "Pemla" ] || fail "icon name before the first readout is '$(icon_name "$window")'"
    [ "$(xprop -id "$window" WM_NAME)" = 'WM_NAME(UTF8_STRING) = "Pemla"' ] ||
        [ "$(xprop -id "$window" _NET_WM_NAME)" = '_NET_WM_NAME(UTF8_STRING) = "Pemla"' ] ||
        fail "the caption is not Pemla"
    rm -f "$work/pemla.INI"
    wmctrl -i -c "$window" || fail "the window manager could not close the window"
    for _ in $(seq 50); do kill -0 "$pemla_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pemla_pid" 2>/dev/null && fail "the program did not end when its window closed"
    wait "$pemla_pid" || fail "exit status $?"
    [ -f "$work/pemla.INI" ] || fail "closing did not write the settings file"
    grep -q '^\[KANAVA2\]' "$work/pemla.INI" && grep -q '^Use=1' "$work/pemla.INI" ||
        fail "the settings file lacks channel 2 in use: $(cat "$work/pemla.INI")"
    echo "PASS: starts minimized as Pemla; closing through the window manager saved the settings"
    ;;
title)
    start --simulate=25,40,-5,80
    # A full window after 3.2 s and one readout more.
    sleep 4.9
    [ "$(icon_name "$window")" = "   25   40   -5   80 °C" ] || fail "icon name is '$(icon_name "$window")'"
    echo "PASS: icon name '$(icon_name "$window")'"
    ;;
title-failing)
    start --simulate=25,40,-5,80 --simulate-fail=2
    sleep 4.9
    [ "$(icon_name "$window")" = "   25   40  ???  ??? °C" ] || fail "icon name is '$(icon_name "$window")'"
    echo "PASS: icon name '$(icon_name "$window")'"
    ;;
title-timing)
    # The first readout sums half a window, the second a full one: two
    # different titles 1.6 s apart. Each must reach the X server at once,
    # though the window sits minimized.
    start --simulate=25,25,25,25
    xprop -spy -id "$window" _NET_WM_ICON_NAME >"$work/spy.log" 2>&1 &
    pids+=($!)
    last=; changes=()
    deadline=$((SECONDS + 8))
    while [ $SECONDS -le $deadline ] && [ ${#changes[@]} -lt 2 ]; do
        now=$(icon_name "$window")
        if [ "$now" != "$last" ] && [ "$now" != "Pemla" ] && [ -n "$now" ]; then
            changes+=("$(date +%s%N) $now")
            last=$now
        fi
        sleep 0.05
    done
    [ ${#changes[@]} -eq 2 ] || fail "saw ${#changes[@]} title changes: ${changes[*]}"
    t1=${changes[0]%% *}; t2=${changes[1]%% *}
    gap=$(( (t2 - t1) / 1000000 ))
    echo "title changes: '${changes[0]#* }' then '${changes[1]#* }' ${gap} ms later"
    [ "${changes[1]#* }" = "   25   25   25   25 °C" ] || fail "second title '${changes[1]#* }'"
    # 1600 ms apart; a title held back by the event loop would arrive late.
    [ $gap -ge 1000 ] && [ $gap -le 2600 ] || fail "titles ${gap} ms apart, expected about 1600"
    echo "PASS: each title reached the X server within a second of its readout"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
