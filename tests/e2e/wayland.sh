#!/usr/bin/env bash
# Runs the built program under a headless Weston compositor and checks it lives, keeps its title and saves on SIGTERM.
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
fail() { echo "FAIL: $*"; exit 1; }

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
weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config \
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

# The window asks to start minimized, and its title stays the program's
# name: the temperatures belong to the tray icon on Wayland.
grep -q -E 'xdg_toplevel@[0-9]+\.set_minimized\(\)' "$trace" ||
    fail "the window did not ask to be minimized"
titles=$(grep -o -E 'xdg_toplevel@[0-9]+\.set_title\(.*\)$' "$trace" | sed 's/^xdg_toplevel@[0-9]*\.//')
[ -n "$titles" ] || fail "the window set no title"
others=$(grep -v -x -F 'set_title("Pemla")' <<<"$titles")
[ -z "$others" ] || fail "the window's title changed: $(tr '\n' ' ' <<<"$others")"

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
echo "PASS: runs on Wayland titled Pemla ($(wc -l <<<"$titles") title request(s)); SIGTERM ended it with status 0 and saved channels 1 and 3 in use"
