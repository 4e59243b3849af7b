#!/usr/bin/env bash
# Runs the built program under the real GNOME Shell (on Xvfb, with the AppIndicator extension, a
# private session bus and a private stand-in for the system bus) and checks what a user sees.
# usage: gnome.sh PEMLA CASE   (CASE: login | pemla-first | relock | restart)
#   login: Pemla started 1 s after the shell, as an autostart entry is, while the shell opens
#          its overview: exactly four icons, in channel order; the window stays minimized when
#          the overview closes
#   pemla-first: Pemla runs before the shell comes: exactly four icons once it is up
#   relock: the extension disabled and enabled again three times (as at each screen lock):
#          exactly four icons after each
#   restart: the shell replaced by a new one: exactly four icons again
# Slow on a busy machine (the shell takes 10-40 s to start): run by hand, see docs/testing.md.
# Exit 77: a program the session needs is not installed.
set -uo pipefail

pemla=$1
case_name=$2
extension=ubuntu-appindicators@ubuntu.com
source "$(dirname "$0")/xsession.sh"
need_tools Xvfb gnome-shell gnome-extensions gsettings dbus-daemon dbus-send gdbus xprop xdotool import convert
[ -d "/usr/share/gnome-shell/extensions/$extension" ] ||
    { echo "SKIP: the AppIndicator extension is not installed"; exit 77; }
shot_name=gnome-$case_name

export HOME=$work/home
unset XDG_CONFIG_HOME XDG_CACHE_HOME SESSION_MANAGER DBUS_SESSION_BUS_PID WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_DATA_HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

start_bus() { # variable to export, log name
    dbus-daemon --session --nofork --print-address=4 4>"$work/$2-address" >"$work/$2.log" 2>&1 &
    pids+=($!)
    wait_for 5 test -s "$work/$2-address" || fail "dbus-daemon ($2) did not start"
    export "$1=$(head -n1 "$work/$2-address")"
}


start_shell() {
    gnome-shell --x11 --replace >>"$work/shell.log" 2>&1 &
    shell_pid=$!
    pids+=($shell_pid)
}

shell_up() { # the extension's watcher and the overview's property answer
    has_name org.kde.StatusNotifierWatcher && overview_is true -o false
}

overview_is() { # true | false  (-o false: either)
    local value
    value=$(gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
        --method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive 2>/dev/null)
    [[ $value == *"<$1>"* ]] || { [ "${2:-}" = -o ] && [[ $value == *"<$3>"* ]]; }
}

set_overview() { # true | false
    gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
        --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive "<$1>" >/dev/null
}

start_pemla() {
    cp "$pemla" "$work/pemla"
    for i in 1 2 3 4; do printf '[KANAVA%d]\nUse=1\n' "$i"; done >"$work/pemla.INI"
    "$work/pemla" --simulate=25,40,-5,80 >"$work/pemla.log" 2>&1 &
    pemla_pid=$!
    pids+=($pemla_pid)
}

# The items the extension's watcher holds: Pemla's four and nothing else.
watcher_items() {
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
        RegisteredStatusNotifierItems 2>/dev/null | grep -o "'[^']*'" | tr -d "'"
}

# The channels whose colours show in the top bar, left to right.
seen_order() { channel_order 1024x30 6; }

four_icons() {
    items=$(watcher_items | sort)
    [ "$(wc -l <<<"$items")" = 4 ] || return 1
    order=$(seen_order)
    [ "$order" = "1 2 3 4" ]
}

# Exactly four icons within the time given, and still four 3 s later: a second
# entry for an item comes after the first.
expect_four_icons() { # seconds, when
    wait_for "$1" four_icons ||
        fail "$2: the watcher holds $(watcher_items | wc -l) items ($(watcher_items | tr '\n' ' ')), the top bar shows channels '$(seen_order)'"
    local until=$((SECONDS + 3))
    while [ $SECONDS -lt $until ]; do
        four_icons || fail "$2: later $(watcher_items | wc -l) items ($(watcher_items | tr '\n' ' ')), the top bar shows channels '$(seen_order)'"
        sleep 0.3
    done
}

main_window() { managed_window "$pemla_pid"; }

window_state_is() { # Normal | Iconic
    xprop -id "$(main_window)" WM_STATE 2>/dev/null | grep -q "window state: $1"
}

start_xvfb 1024x768x24 || fail "Xvfb did not start"
start_bus DBUS_SESSION_BUS_ADDRESS bus
# The shell asks the system bus for logind and the like; a bus of its own answers "no such service".
start_bus DBUS_SYSTEM_BUS_ADDRESS system-bus
gsettings set org.gnome.shell enabled-extensions "['$extension']" ||
    fail "the extension could not be enabled in the settings"

case $case_name in
login)
    start_shell
    sleep 1 # an autostart entry starts while the shell is coming up
    start_pemla
    wait_for 90 shell_up || fail "the shell did not come up within 90 s"
    expect_four_icons 30 "started at login"
    # The overview that opened at login closes: the window is still minimized.
    overview_is true && set_overview false
    wait_for 10 overview_is false || fail "the overview did not close"
    wait_for 10 main_window >/dev/null || fail "no Pemla window"
    sleep 1 # what the shell does when the overview has gone
    window_state_is Iconic ||
        fail "the window is not minimized after the overview: $(xprop -id "$(main_window)" WM_STATE _NET_WM_STATE)"
    echo "PASS: started at login, four icons in channel order and the window minimized after the overview"
    ;;
pemla-first)
    start_pemla
    wait_for 10 eval '[ -n "$(xdotool search --all --pid "$pemla_pid" 2>/dev/null)" ]' ||
        fail "Pemla made no window"
    sleep 2 # its first readouts, with no tray
    start_shell
    wait_for 90 shell_up || fail "the shell did not come up within 90 s"
    expect_four_icons 30 "the shell after Pemla"
    echo "PASS: the shell that came after Pemla shows four icons in channel order"
    ;;
relock)
    start_shell
    wait_for 90 shell_up || fail "the shell did not come up within 90 s"
    start_pemla
    expect_four_icons 30 "first start"
    for cycle in 1 2 3; do
        gnome-extensions disable "$extension"
        wait_for 10 eval '! has_name org.kde.StatusNotifierWatcher' || fail "cycle $cycle: the watcher stayed"
        sleep 2 # a locked screen
        gnome-extensions enable "$extension"
        wait_for 20 has_name org.kde.StatusNotifierWatcher || fail "cycle $cycle: the watcher did not come back"
        expect_four_icons 30 "enabled again ($cycle)"
    done
    echo "PASS: four icons in channel order after each of three disable-enable cycles"
    ;;
restart)
    start_shell
    wait_for 90 shell_up || fail "the shell did not come up within 90 s"
    start_pemla
    expect_four_icons 30 "first start"
    kill "$shell_pid"
    wait "$shell_pid" 2>/dev/null
    wait_for 10 eval '! has_name org.kde.StatusNotifierWatcher' || fail "the old watcher stayed"
    start_shell
    wait_for 90 shell_up || fail "the new shell did not come up within 90 s"
    expect_four_icons 30 "the shell restarted"
    echo "PASS: four icons in channel order again after the shell restarted"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
