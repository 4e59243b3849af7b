# Sourced by the scripts that run Pemla on a private X server: scratch folder, Xvfb and openbox.
# After sourcing: $work (removed at exit; XDG_DATA_HOME, and so the log, inside it), pids+=(...) for processes to stop at exit,
# start_x_session (sets DISPLAY, or returns 1 with the reason on stderr),
# copy_pemla SRC (a copy in $work with all four channels in use beside it),
# find_pemla_window PID SECONDS, icon_name WINDOW and window_name WINDOW,
# start_session_bus (a private session bus; sets DBUS_SESSION_BUS_ADDRESS) and no_session_bus.

source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
work=$(mktemp -d)
# Pemla's log goes to the scratch folder, not the user's.
export XDG_DATA_HOME=$work/data
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_x_session() {
    start_xvfb 1024x768x24 || return 1
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
    openbox >"$work/openbox.log" 2>&1 &
    pids+=($!)
    # The window manager is up once it names itself on the root window.
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.05
    done
    echo "openbox did not start: $(cat "$work/openbox.log")" >&2
    return 1
}

start_session_bus() {
    command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed" >&2; return 1; }
    dbus-daemon --session --nofork --address="unix:dir=$work" --print-address=4 4>"$work/bus" \
        >"$work/bus.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
    [ -s "$work/bus" ] || { echo "dbus-daemon did not start: $(cat "$work/bus.log")" >&2; return 1; }
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
}

# An address where no bus answers: nothing is launched in its place.
no_session_bus() {
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
}

# The program reads its settings beside itself.
copy_pemla() {
    cp "$1" "$work/pemla"
    for i in 1 2 3 4; do printf '[KANAVA%d]\nUse=1\n' "$i"; done >"$work/pemla.INI"
}

# Sets window to the main window of process pid (the one the window manager
# manages; tray icons are not managed); returns 1 when none appears within
# the time or the process ends first.
find_pemla_window() { # pid, seconds
    local tries=$(($2 * 20)) managed w
    window=
    while [ $tries -gt 0 ]; do
        managed=$(xprop -root _NET_CLIENT_LIST 2>/dev/null)
        for w in $(xdotool search --all --pid "$1" --class '^pemla$' 2>/dev/null); do
            if [[ $managed == *"$(printf '0x%x' "$w")"* ]]; then
                window=$w
                return 0
            fi
        done
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.05
        tries=$((tries - 1))
    done
    return 1
}

# The window's name (_NET_WM_NAME): what most task bars show.
window_name() { # window
    xprop -id "$1" _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'
}

# The text the desktop shows for a window: its _NET_WM_ICON_NAME.
icon_name() { # window
    xprop -id "$1" _NET_WM_ICON_NAME 2>/dev/null | sed -n 's/^_NET_WM_ICON_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'
}
