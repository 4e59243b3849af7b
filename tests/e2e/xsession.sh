# Sourced by the scripts that run Pemla on a private X server: scratch folder, Xvfb and openbox.
# After sourcing: $work (removed at exit; XDG_DATA_HOME, and so the log, inside it), pids+=(...) for processes to stop at exit
# (with PEMLA_SHOTS=folder, a screenshot of the end of the run is kept there, named by $shot_name),
# need_tools TOOL... (exit 77 where one is missing), fail TEXT (says it with the tail of each $work/*.log, exits 1),
# wait_for SECONDS COMMAND..., has_name NAME (on the session bus), tray_windows PID (its icons an XEmbed tray holds),
# managed_window PID, channel_order WIDTHxHEIGHT GAP (the order of the channels' icons in a panel across the top),
# start_x_session (sets DISPLAY, or returns 1 with the reason on stderr),
# copy_pemla SRC (a copy in $work with all four channels in use beside it),
# find_pemla_window PID SECONDS, icon_name WINDOW and window_name WINDOW,
# start_session_bus (a private session bus; sets DBUS_SESSION_BUS_ADDRESS) and no_session_bus.

source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
work=$(mktemp -d)
# Pemla's log goes to the scratch folder, not the user's.
export XDG_DATA_HOME=$work/data
pids=()
shot_name=$(basename "$0" .sh)
cleanup() {
    local p
    [ -n "${PEMLA_SHOTS:-}" ] && [ -n "${DISPLAY:-}" ] &&
        import -silent -window root "$PEMLA_SHOTS/$shot_name-$$.png" 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    # Whatever a private session bus started (xfconfd for a panel) ends with the bus.
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

need_tools() { # tool...
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
}

fail() { # text
    local log
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "---- ${log##*/}"; tail -n 20 "$log"; }
    done
    exit 1
}

# Polls a command until it succeeds or the deadline (seconds) passes.
wait_for() { # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.1
    done
}

# Asked of the bus, not of the name: asking the name would start whatever the bus has installed for it.
has_name() { # bus name
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true
}

# The icons of process pid that an XEmbed tray holds: its windows that the window manager does not
# manage and that are mapped (a tray icon with no tray stays unmapped).
tray_windows() { # pid
    local managed w
    managed=$(xprop -root _NET_CLIENT_LIST 2>/dev/null)
    for w in $(xdotool search --all --pid "$1" --class '^pemla$' 2>/dev/null); do
        [[ $managed == *"$(printf '0x%x' "$w")"* ]] && continue
        xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$w"
    done
}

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

# The main window of process pid: the one the window manager manages (tray icons are not managed).
managed_window() { # pid
    local managed w
    managed=$(xprop -root _NET_CLIENT_LIST 2>/dev/null)
    for w in $(xdotool search --all --pid "$1" --class '^pemla$' 2>/dev/null); do
        [[ $managed == *"$(printf '0x%x' "$w")"* ]] && { echo "$w"; return 0; }
    done
    return 1
}

# Sets window to the main window of process pid; returns 1 when none appears within the time or
# the process ends first.
find_pemla_window() { # pid, seconds
    local tries=$(($2 * 20))
    window=
    while [ $tries -gt 0 ]; do
        window=$(managed_window "$1") && return 0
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

# The channels whose icon colours show in a strip across the top of the screen, left to right, one
# number per patch of colour: "1 2 3 4" when every icon shows once, in order. The icons' colours are
# bright and unlike a panel's theme. A patch is a run of columns of one colour, apart from the next
# by more than gap columns (a gap within one icon).
channel_order() { # strip as WIDTHxHEIGHT, gap
    import -silent -window root -crop "$1+0+0" +repage "$work/strip.png" 2>/dev/null || return
    convert "$work/strip.png" -depth 8 txt:- | awk -v width="${1%x*}" -v gap="$2" '
        function near(r, g, b, R, G, B) { return (r-R)^2 + (g-G)^2 + (b-B)^2 < 40^2 }
        NR > 1 {
            split($1, xy, /[,:]/); x = xy[1] + 0
            gsub(/[()]/, "", $2); split($2, c, ","); r = c[1]; g = c[2]; b = c[3]
            ch = 0
            if (near(r, g, b, 255, 196, 0)) ch = 1
            else if (near(r, g, b, 0, 230, 118)) ch = 2
            else if (near(r, g, b, 64, 196, 255)) ch = 3
            else if (near(r, g, b, 255, 128, 192)) ch = 4
            if (ch) column[x] = column[x] ? column[x] : ch
        }
        END {
            last = -100; now = 0; out = ""
            for (x = 0; x < width; x++) {
                if (!(x in column)) continue
                if (column[x] != now || x - last > gap) { out = out (out == "" ? "" : " ") column[x]; now = column[x] }
                last = x
            }
            print out
        }'
}
