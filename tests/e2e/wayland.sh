#!/usr/bin/env bash
# Runs the built program under a headless Weston compositor with XWayland: by default it is an X11
# client there; asked for Wayland itself, it lives, starts minimized, names its window by the
# temperatures while it is not the active one, and saves on SIGTERM.
# usage: wayland.sh PEMLA
set -uo pipefail

pemla=$1
command -v weston >/dev/null || { echo "SKIP: weston is not installed"; exit 77; }
plugin=
for p in /usr/lib/*-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so; do
    [ -f "$p" ] && plugin=$p
done
[ -n "$plugin" ] || { echo "SKIP: the Qt 6 Wayland platform plugin is not installed"; exit 77; }

# The scratch folder $work and the pids+=() list stopped at exit; no X server here.
source "$(dirname "$0")/xsession.sh"

# Pemla's own lines on stderr, without the protocol trace.
pemla_messages() {
    grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$work/pemla.err" | tail -n 20
}

# A private runtime folder: the compositor's socket, and nothing of the caller's.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
socket="pemla-wayland"
# Headless needs no seat, no GPU and no display; --no-config keeps a user's
# weston.ini out of it.
xwayland=
ls /usr/lib/*-linux-gnu/libweston-*/xwayland.so >/dev/null 2>&1 && command -v Xwayland >/dev/null &&
    command -v xdotool >/dev/null && xwayland=--xwayland
weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config $xwayland \
    --log="$work/weston.log" >"$work/weston.out" 2>&1 &
weston_pid=$!
pids+=("$weston_pid")
for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.05
done
[ -S "$XDG_RUNTIME_DIR/$socket" ] ||
    fail "weston made no socket: $(cat "$work/weston.log" "$work/weston.out" 2>/dev/null)"

# The program reads its settings beside itself.
mkdir "$work/app"
cp "$pemla" "$work/app/pemla"
printf '[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n' >"$work/app/pemla.INI"

# In a Wayland session (as GNOME and Plasma set it) with XWayland, Pemla is an
# X11 client unless asked: there its window's minimized state and restoring
# work as on X11.
if [ -n "$xwayland" ]; then
    for _ in $(seq 100); do
        display=$(grep -o 'xserver listening on display :[0-9]*' "$work/weston.log" | grep -o ':[0-9]*$')
        [ -n "$display" ] && break
        sleep 0.05
    done
    [ -n "$display" ] || fail "weston started no X server: $(tail -n 5 "$work/weston.log")"
    printf '[KANAVA1]\nUse=1\n' >"$work/app/pemla.INI"
    env -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM -u QT_WAYLAND_SHELL_INTEGRATION \
        XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$socket" DISPLAY="$display" WAYLAND_DEBUG=client \
        "$work/app/pemla" --simulate=25,40,-5,80 >"$work/x11.out" 2>"$work/x11.err" &
    x11_pid=$!
    pids+=("$x11_pid")
    x11_window() { DISPLAY=$display xdotool search --all --pid "$x11_pid" --class '^pemla$' 2>/dev/null | head -n1; }
    for _ in $(seq 200); do
        [ -n "$(x11_window)" ] && break
        kill -0 "$x11_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$(x11_window)" ] ||
        fail "by default Pemla made no window on XWayland: $(grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$work/x11.err" | tail -n 5)"
    grep -q -E '^\[ *[0-9]+\.[0-9]+\] ' "$work/x11.err" &&
        fail "by default Pemla spoke Wayland beside X11: $(head -n 3 "$work/x11.err")"
    kill -TERM "$x11_pid"
    wait "$x11_pid" || fail "Pemla on XWayland ended with status $? after SIGTERM"
fi
printf '[KANAVA1]\nUse=1\n[KANAVA3]\nUse=1\n' >"$work/app/pemla.INI"

# No X display and no session bus of the caller: Pemla must stand on Wayland
# alone and put no tray icon on the caller's desktop.
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u QT_WAYLAND_SHELL_INTEGRATION \
    WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client \
    "$work/app/pemla" --simulate=25,40,-5,80 >"$work/pemla.out" 2>"$work/pemla.err" &
pemla_pid=$!
pids+=("$pemla_pid")

# The window is up once it has asked to be minimized; then two readouts (the
# first at 1.6 s, the first full window at 3.2 s), which show nothing on
# Wayland that could be waited for: the title must stay as it is.
trace=$work/pemla.err
for _ in $(seq 200); do
    grep -q -E 'xdg_toplevel@[0-9]+\.set_minimized\(\)' "$trace" && break
    kill -0 "$pemla_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pemla_pid" 2>/dev/null && sleep 3.4
if ! kill -0 "$pemla_pid" 2>/dev/null; then
    wait "$pemla_pid"
    fail "Pemla ended by itself with status $?: $(pemla_messages)"
fi
for failure in 'Could not load the Qt platform plugin' 'no Qt platform plugin could be initialized' \
    'Failed to create wl_display' 'could not connect to display'; do
    grep -q -F "$failure" "$work/pemla.err" "$work/pemla.out" &&
        fail "Qt reports '$failure': $(pemla_messages)"
done

# The window asks to start minimized. Not the active window, it is named by
# the temperatures (the compact title), as the overview and task bars show it;
# the program's name is the only other name it has.
grep -q -E 'xdg_toplevel@[0-9]+\.set_minimized\(\)' "$trace" ||
    fail "the window did not ask to be minimized"
titles=$(grep -o -E 'xdg_toplevel@[0-9]+\.set_title\(.*\)$' "$trace" | sed 's/^xdg_toplevel@[0-9]*\.//')
[ -n "$titles" ] || fail "the window set no title"
others=$(grep -v -x -F -e 'set_title("Pemla")' -e 'set_title("25 −5 °C")' <<<"$titles")
[ -z "$others" ] || fail "the window had other titles: $(tr '\n' ' ' <<<"$others")"
[ "$(tail -n1 <<<"$titles")" = 'set_title("25 −5 °C")' ] ||
    fail "the inactive window's title is $(tail -n1 <<<"$titles"), not the temperatures"

# Closing must write the settings again; a file still there afterwards would
# prove nothing.
rm -f "$work/app/pemla.INI"
kill -TERM "$pemla_pid"
for _ in $(seq 50); do kill -0 "$pemla_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pemla_pid" 2>/dev/null && fail "Pemla was still running 5 s after SIGTERM"
wait "$pemla_pid"
status=$?
[ $status -eq 0 ] || fail "exit status $status after SIGTERM, expected 0: $(pemla_messages)"

# Whether channel N is in use according to the saved file.
use_of() { # channel
    awk -v want="[kanava$1]" '
        /^[ \t]*\[/ { section = tolower($0); gsub(/[ \t\r]/, "", section); next }
        section == want && tolower($0) ~ /^[ \t]*use[ \t]*=/ { sub(/^[^=]*=[ \t]*/, ""); sub(/[ \t\r]*$/, ""); use = $0 }
        END { print use }' "$work/app/pemla.INI"
}
[ -f "$work/app/pemla.INI" ] || fail "closing did not write the settings file: $(pemla_messages)"
for channel in 1 2 3 4; do
    case $channel in 1 | 3) expected=1 ;; *) expected=0 ;; esac
    [ "$(use_of $channel)" = "$expected" ] ||
        fail "channel $channel has Use='$(use_of $channel)', expected $expected: $(cat "$work/app/pemla.INI")"
done
echo "PASS: ${xwayland:+an X11 client on XWayland by default; }on Wayland when asked, minimized and titled by the temperatures while inactive ($(wc -l <<<"$titles") title request(s)); SIGTERM ended it with status 0 and saved channels 1 and 3 in use"
