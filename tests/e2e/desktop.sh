#!/usr/bin/env bash
# Runs the built program on a real X server with a window manager and checks what the desktop sees.
# usage: desktop.sh PEMLA CASE   (CASE: start-close | title | title-failing | title-timing | name | tray | tray-late
#                                 | second-start | second-start-no-bus | signal-unsaved)
set -uo pipefail

pemla=$1
case_name=$2
source "$(dirname "$0")/xsession.sh"
need_tools Xvfb openbox xprop xdotool wmctrl
start_x_session || fail "no X server"
copy_pemla "$pemla"

start() {
    launched=$(date +%s%N)
    LANG=C.UTF-8 "$work/pemla" "$@" >"$work/pemla.log" 2>&1 &
    pemla_pid=$!
    pids+=($pemla_pid)
    find_pemla_window "$pemla_pid" 5 || fail "no window named Pemla appeared"
}

# Starts Pemla again with the same settings: it must end with status 0 within 5 s; sets ms to the
# time it took.
second_start() {
    local t0 status
    t0=$(date +%s%N)
    LANG=C.UTF-8 timeout 10 "$work/pemla" --simulate=25,40,-5,80 >"$work/second.log" 2>&1
    status=$?
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    [ $status -eq 0 ] || fail "the second start ended with status $status: $(cat "$work/second.log")"
    [ $ms -le 5000 ] || fail "the second start took $ms ms"
}

# Waits until reader (icon_name or window_name) gives the expected text for the window.
wait_for_text() { # reader, expected text, seconds
    local deadline=$((SECONDS + $3)) now
    while [ $SECONDS -le $deadline ]; do
        now=$("$1" "$window")
        [ "$now" = "$2" ] && return 0
        sleep 0.1
    done
    fail "$1 is '$now', expected '$2'"
}
wait_for_icon_name() { wait_for_text icon_name "$@"; }
wait_for_name() { wait_for_text window_name "$@"; }

normal() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Normal'; }
ended() { ! kill -0 "$1" 2>/dev/null; }
iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
# A window is drawn once it shows more than one colour.
painted() { [ "$(import -window "$1" -format '%k' info: 2>/dev/null)" -gt 1 ] 2>/dev/null; }
# The tray is up once something owns the screen's tray selection.
tray_owned() { xdotool search --classname '^trayer$' >/dev/null 2>&1; }
wait_for_tray() { wait_for "$1" tray_owned || fail "trayer did not start"; }

# Pemla's icons in the tray.
tray_icons() { tray_windows "$pemla_pid"; }

wait_for_tray_icons() { # count, seconds; sets icons
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -le $deadline ]; do
        mapfile -t icons < <(tray_icons)
        [ ${#icons[@]} -eq "$1" ] && return 0
        sleep 0.2
    done
    fail "saw ${#icons[@]} Pemla icons in the tray, expected $1"
}

# A digest of what a window shows: its pixels, without xwd's header and colour map.
pixels() { # window
    xwd -silent -id "$1" >"$work/shot.xwd" || fail "xwd could not read window $1"
    local header colours
    header=$(od -An -tu4 --endian=big -j0 -N4 "$work/shot.xwd" | tr -d ' ')
    colours=$(od -An -tu4 --endian=big -j76 -N4 "$work/shot.xwd" | tr -d ' ')
    tail -c +$((header + colours * 12 + 1)) "$work/shot.xwd" | md5sum | cut -d' ' -f1
}

start_tray() {
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        >"$work/trayer.log" 2>&1 &
    pids+=($!)
}

case $case_name in
name)
    # Task bars show the window's name: while minimized the title in its
    # compact form (no padding, a real minus sign: nothing a task bar cuts or
    # pads away), while the window is shown the caption "Pemla". The icon
    # name stays the title itself.
    title="   25   40   -5   80 °C"
    compact="25 40 −5 80 °C"
    start --simulate=25,40,-5,80
    wait_for_icon_name "$title" 7
    wait_for_name "$compact" 1
    wmctrl -i -a "$window" || fail "the window manager could not restore the window"
    wait_for_name "Pemla" 3
    [ "$(icon_name "$window")" = "$title" ] || fail "icon name while shown is '$(icon_name "$window")'"
    [ "$(xprop -id "$window" WM_NAME)" = 'WM_NAME(STRING) = "Pemla"' ] ||
        fail "WM_NAME while shown: $(xprop -id "$window" WM_NAME)"
    xdotool windowminimize "$window" || fail "xdotool could not minimize the window"
    wait_for_name "$compact" 3
    # The legacy name says the same in a UTF-8 session, for window managers that read only it.
    [ "$(xprop -id "$window" WM_NAME)" = "WM_NAME(COMPOUND_TEXT) = \"$compact\"" ] ||
        fail "WM_NAME while minimized: $(xprop -id "$window" WM_NAME)"
    [[ $(window_name "$window") != *-* ]] || fail "a hyphen-minus in the name"
    echo "PASS: minimized the name is '$compact', shown it is Pemla, minimized again the compact title; the icon name is the title"
    ;;
tray)
    need_tools trayer xwd xwininfo import
    printf '[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n' >"$work/pemla.INI"
    start_tray
    wait_for_tray 5
    start --simulate=25,40,80,60
    wait_for_tray_icons 2 2
    # Before the first readout both show the program icon. The readout comes 1.6 s after the
    # start whatever the tray costs the window: compared only where the title says it has not
    # come yet, before and after the pixels are taken.
    if [ "$(icon_name "$window")" = Pemla ]; then
        before_first=("$(pixels "${icons[0]}")" "$(pixels "${icons[1]}")")
        if [ "$(icon_name "$window")" = Pemla ]; then
            [ "${before_first[0]}" = "${before_first[1]}" ] || fail "the icons differ before the first readout"
        fi
    fi
    wait_for_icon_name "   25   80 °C" 7
    wait_for_tray_icons 2 1
    first=${icons[0]}
    one=$(pixels "${icons[0]}"); three=$(pixels "${icons[1]}")
    [ "$one" != "$three" ] || fail "the icons of 25 and 80 °C look the same"
    # A left click on an icon shows the window.
    xdotool mousemove --window "$first" 8 8 click 1
    for _ in $(seq 30); do xprop -id "$window" WM_STATE | grep -q 'window state: Normal' && break; sleep 0.1; done
    xprop -id "$window" WM_STATE | grep -q 'window state: Normal' || fail "a click on the tray icon did not show the window"
    # The check box takes a click once the window is drawn.
    wait_for 3 painted "$window" || fail "the shown window was not drawn"
    # Switch channel 3 off with its check box: its icon goes at the next readout.
    height=$(xwininfo -id "$window" | sed -n 's/^ *Height: //p')
    xdotool mousemove --window "$window" 40 $((height - 273 + 172)) click 1
    wait_for_tray_icons 1 4
    [ "${icons[0]}" = "$first" ] || fail "channel 1's icon went instead of channel 3's"
    [ "$(pixels "${icons[0]}")" = "$one" ] || fail "channel 1's icon changed"
    echo "PASS: two tray icons, different for 25 and 80 °C; a click shows the window; channel 3 switched off lost its icon"
    ;;
urgency)
    # A channel above its limit: the minimized window asks for attention (WM_HINTS urgency
    # and _NET_WM_STATE_DEMANDS_ATTENTION) until the user activates it.
    printf '[KANAVA1]\nUse=1\nAlarmHigh=30\n' >"$work/pemla.INI"
    start --simulate=35,20,20,20
    urgent_hint() { xprop -id "$window" WM_HINTS 2>/dev/null | grep -qi 'urgency'; }
    demanding() { xprop -id "$window" _NET_WM_STATE 2>/dev/null | grep -q '_NET_WM_STATE_DEMANDS_ATTENTION'; }
    wait_for 6 urgent_hint || fail "no urgency hint: $(xprop -id "$window" WM_HINTS)"
    wait_for 2 demanding || fail "no demands-attention state: $(xprop -id "$window" _NET_WM_STATE)"
    wmctrl -i -a "$window" || fail "the window manager could not activate the window"
    wait_for 3 normal "$window" || fail "the window was not shown"
    not() { ! "$@"; }
    wait_for 3 not urgent_hint || fail "the urgency hint stayed after activation"
    wait_for 3 not demanding || fail "demands attention after activation"
    echo "PASS: an alarm sets the urgency hint and demands attention; activating the window clears both"
    ;;
tray-late)
    need_tools trayer xwininfo
    printf '[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n' >"$work/pemla.INI"
    start --simulate=25,40,80,60
    # Pemla runs without a tray until its second readout.
    wait_for_icon_name "   25   80 °C" 7
    [ -z "$(tray_icons)" ] || fail "tray icons mapped with no tray"
    start_tray
    wait_for_tray_icons 2 5
    echo "PASS: a tray started after Pemla's first readouts got its two icons"
    ;;
start-close)
    rm -f "$work/pemla.INI"
    printf '[KANAVA2]\nUse=1\n' >"$work/pemla.INI"
    # What a save killed halfway leaves; the next start removes it.
    echo "[KANAVA1]" >"$work/pemla.INI.Stale1.tmp"
    start --simulate
    wait_for 3 iconic "$window" || fail "the window did not start minimized"
    [ ! -e "$work/pemla.INI.Stale1.tmp" ] || fail "a killed save's temporary file was left"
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
    echo "PASS: starts minimized as Pemla, a killed save's leftover gone; closing through the window manager saved the settings"
    ;;
title)
    start --simulate=25,40,-5,80
    # A full window after 3.2 s and one readout more.
    wait_for_icon_name "   25   40   -5   80 °C" 7
    echo "PASS: icon name '$(icon_name "$window")'"
    ;;
title-failing)
    start --simulate=25,40,-5,80 --simulate-fail=2
    wait_for_icon_name "   25   40  ???  ??? °C" 7
    echo "PASS: icon name '$(icon_name "$window")'"
    ;;
title-timing)
    # The first readout comes 1.6 s after the program's timer starts; its
    # title must reach the X server at once, though the window sits minimized
    # and nothing else happens on the display (held back, it would wait for
    # some later event, at the earliest the next readout at 3.2 s).
    start --simulate=25,25,25,25
    now=; deadline=$((SECONDS + 6))
    while [ $SECONDS -le $deadline ]; do
        now=$(icon_name "$window")
        [ "$now" != "Pemla" ] && [ -n "$now" ] && break
        sleep 0.05
    done
    gap=$(( ($(date +%s%N) - launched) / 1000000 ))
    echo "first title '$now' ${gap} ms after the program was started"
    [ "$now" = "   25   25   25   25 °C" ] || fail "first title '$now'"
    # Held back, it could come no earlier than 3.2 s plus the start-up (at
    # least 90 ms here); so anything up to 3.25 s was sent at its readout.
    [ $gap -ge 1500 ] && [ $gap -le 3250 ] || fail "first title ${gap} ms after the start, expected 1.6 s and start-up"
    echo "PASS: the first title reached the X server within a second of its readout, already whole"
    ;;
second-start)
    # One Pemla per settings file: a second start shows the first one's
    # window through the session bus and ends at once with status 0.
    start_session_bus || fail "no session bus"
    start --simulate=25,40,-5,80
    first=$pemla_pid
    wait_for 3 iconic "$window" || fail "the first window did not start minimized"
    second_start
    wait_for 3 normal "$window" || fail "the first window was not shown"
    kill -0 "$first" 2>/dev/null || fail "the first Pemla ended"
    # The same file by another name is the same settings file.
    ln -s "$work/pemla.INI" "$work/link.INI"
    LANG=C.UTF-8 timeout 10 "$work/pemla" --simulate --settings="$work/link.INI" >"$work/third.log" 2>&1 ||
        fail "a start through a link to the settings ended with status $?: $(cat "$work/third.log")"
    # Another settings file is another Pemla.
    printf '[KANAVA1]\nUse=1\n' >"$work/other.INI"
    start --simulate --settings="$work/other.INI"
    kill -0 "$first" 2>/dev/null || fail "the first Pemla ended"
    echo "PASS: a second start ended with status 0 in $ms ms and the first window was shown; a link to the same settings did too; other settings run their own Pemla"
    ;;
second-start-no-bus)
    # Without a session bus the lock beside the settings file stops a second start.
    no_session_bus
    start --simulate=25,40,-5,80
    first=$pemla_pid
    second_start
    grep -q "running with the settings file $work/pemla.INI already (process $first)" "$work/second.log" ||
        fail "the second start did not say why: $(cat "$work/second.log")"
    kill -0 "$first" 2>/dev/null || fail "the first Pemla ended"
    [ "$(xdotool search --all --class '^pemla$' 2>/dev/null | while read -r w; do
        [[ $(xprop -root _NET_CLIENT_LIST) == *"$(printf '0x%x' "$w")"* ]] && echo "$w"; done | wc -l)" -eq 1 ] ||
        fail "more than one Pemla window"
    echo "PASS: without a bus a second start ended with status 0 in $ms ms, naming the running one; one window"
    ;;
signal-unsaved)
    # SIGTERM (logout) with a save that fails: said on standard error, a
    # non-zero status, and no dialog waited on. The settings folder is
    # read-only to the user Pemla runs as.
    command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed"; exit 77; }
    no_session_bus
    if [ "$(id -u)" -eq 0 ]; then
        as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
        chmod 755 "$work"
        mkdir -p "$work/home" && chown nobody "$work/home"
    else
        as_user=()
        mkdir -p "$work/home"
        chmod 555 "$work"
    fi
    export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
    printf '[KANAVA2]\nUse=1\n' >"$work/pemla.INI"
    before=$(cat "$work/pemla.INI")
    LANG=C.UTF-8 "${as_user[@]}" "$work/pemla" --simulate --settings="$work/pemla.INI" >"$work/pemla.log" 2>&1 &
    pemla_pid=$!
    pids+=($pemla_pid)
    find_pemla_window "$pemla_pid" 5 || fail "no window named Pemla appeared: $(cat "$work/pemla.log")"
    kill -TERM "$pemla_pid"
    wait_for 5 ended "$pemla_pid" || fail "Pemla was still running 5 s after SIGTERM"
    wait "$pemla_pid"
    status=$?
    [ "$(id -u)" -eq 0 ] || chmod 755 "$work"
    [ $status -ne 0 ] || fail "status 0 though the settings were not saved: $(cat "$work/pemla.log")"
    grep -q "Unable to write to $work/pemla.INI" "$work/pemla.log" ||
        fail "the failed save was not said on standard error: $(cat "$work/pemla.log")"
    [ "$(cat "$work/pemla.INI")" = "$before" ] || fail "the settings file changed"
    echo "PASS: SIGTERM with an unwritable settings file ended Pemla with status $status and said: $(grep -m1 'Unable' "$work/pemla.log")"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
