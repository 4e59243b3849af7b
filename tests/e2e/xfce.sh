#!/usr/bin/env bash
# Runs the built program in a fresh Xfce session (Xvfb, a private session bus, xfwm4, xfce4-panel)
# and checks the tray as the user sees it; the lxqt- cases do the same with openbox and lxqt-panel.
# usage: xfce.sh PEMLA CASE   (CASE: tray | pemla-first | host-during | menu | fallback | lxqt-tray)
#   tray: all four icons, in channel order, in the panel's tray
#   pemla-first: Pemla runs before the panel comes: four icons once it is up; then the panel
#         quits and comes back: four icons again
#   host-during: the panel comes while Pemla starts and puts its icons up
#   (each: exactly four icons, in channel order, and no XEmbed icon beside them)
#   fallback: the panel quits and trayer (XEmbed) takes the icons; the panel back, they are its
#         items again
#   menu: the minimized window's name is the compact title; "Näytä" chosen through dbusmenu's
#         EventGroup shows the window, Activate (a left click) shows it too, a second start shows
#         it and ends with 0, "Lopeta" ends Pemla with status 0 and saves
# Exit 77: a program the session needs is not installed.
set -uo pipefail

pemla=$1
case_name=$2
case $case_name in
lxqt-*) desktop_tools="openbox lxqt-panel" ;;
*) desktop_tools="xfwm4 xfce4-panel" ;;
esac
source "$(dirname "$0")/xsession.sh"
need_tools Xvfb $desktop_tools dbus-daemon gdbus xprop xwininfo xdotool import convert
shot_name=xfce-$case_name

# A home of our own, exported before the bus starts: the services it starts
# (xfconfd) read and write the panel's settings in here.
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR SESSION_MANAGER DBUS_SESSION_BUS_PID
export XDG_DATA_HOME=$work/data # Pemla's log too
mkdir -p "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml" "$XDG_DATA_HOME"

# One panel across the top with nothing but the tray, which hosts both
# StatusNotifierItems and XEmbed icons.
cat >"$HOME/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
# The same for LXQt: one panel across the top with the StatusNotifierItem tray.
mkdir -p "$HOME/.config/lxqt"
printf '[General]\n__userfile__=true\n\n[panel1]\nplugins=tray\nposition=Top\nheight=32\n\n[tray]\ntype=statusnotifier\n' \
    >"$HOME/.config/lxqt/panel.conf"

start_xfce_panel() {
    xfce4-panel >>"$work/panel.log" 2>&1 &
    panel_pid=$!
    pids+=($panel_pid)
}

# The session without its panel, for the cases that start Pemla first.
start_session() {
    start_bare_session
    start_panel
}

start_panel() {
    case $case_name in
    lxqt-*)
        lxqt-panel >"$work/panel.log" 2>&1 &
        panel_pid=$!
        pids+=($panel_pid)
        ;;
    *) start_xfce_panel ;;
    esac
    wait_for 20 has_name org.kde.StatusNotifierWatcher || fail "the panel's tray did not start"
}

start_bare_session() {
    start_xvfb 800x600x24 || fail "Xvfb did not start"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM

    dbus-daemon --session --nofork --print-address=4 4>"$work/bus-address" \
        >"$work/bus.log" 2>&1 &
    pids+=($!)
    wait_for 5 test -s "$work/bus-address" || fail "dbus-daemon did not start"
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")

    case $case_name in
    lxqt-*) openbox >"$work/wm.log" 2>&1 & ;;
    *) xfwm4 --compositor=off >"$work/wm.log" 2>&1 & ;;
    esac
    pids+=($!)
}

start_pemla() { # options...
    cp "$pemla" "$work/pemla"
    for i in 1 2 3 4; do printf '[KANAVA%d]\nUse=1\n' "$i"; done >"$work/pemla.INI"
    "$work/pemla" "$@" >"$work/pemla.log" 2>&1 &
    pemla_pid=$!
    pids+=($pemla_pid)
}

# The channels whose colours show in the panel's strip, left to right.
seen_order() { channel_order 800x34 8; }

order_is() { # expected
    order=$(seen_order)
    [ "$order" = "$1" ]
}

# Pemla's StatusNotifierItems: their bus names, channel by channel.
item_of_channel() { # channel 1..4; prints the bus name
    local name
    for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListNames | grep -o "org.kde.StatusNotifierItem-$pemla_pid-[0-9]*"); do
        gdbus call --session --dest "$name" --object-path /StatusNotifierItem \
            --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id 2>/dev/null |
            grep -q "'pemla-kanava$1'" && { echo "$name"; return 0; }
    done
    return 1
}

# Pemla's XEmbed icons.
xembed_icons() { tray_windows "$pemla_pid"; }

xembed_icons_are() { # count
    [ "$(xembed_icons | wc -l)" -eq "$1" ]
}

main_window() { managed_window "$pemla_pid"; }

window_state_is() { # Normal | Iconic
    xprop -id "$window" WM_STATE 2>/dev/null | grep -q "window state: $1"
}

# Exactly four icons, in channel order, and still so 2 s later (a second entry
# for an item comes after the first); none of them as XEmbed beside the items.
expect_four_icons() { # when
    wait_for 15 order_is "1 2 3 4" || fail "$1: the tray shows channels '$order', expected '1 2 3 4'"
    local until=$((SECONDS + 2))
    while [ $SECONDS -lt $until ]; do
        order_is "1 2 3 4" || fail "$1: later the tray shows channels '$order', expected '1 2 3 4'"
        sleep 0.2
    done
    xembed_icons_are 0 || fail "$1: XEmbed icons beside the panel's items"
}

case $case_name in
pemla-first | host-during)
    start_bare_session
    start_pemla --simulate=25,40,-5,80
    if [ "$case_name" = pemla-first ]; then
        # Up (its windows made), and its first readouts with no tray.
        wait_for 20 eval '[ -n "$(xdotool search --all --pid "$pemla_pid" 2>/dev/null)" ]' ||
            fail "Pemla made no window"
        sleep 2
    fi
    start_panel
    expect_four_icons "the panel after Pemla"
    if [ "$case_name" = pemla-first ]; then
        kill "$panel_pid"
        wait_for 5 eval '! has_name org.kde.StatusNotifierWatcher' || fail "the panel's watcher stayed"
        start_panel
        expect_four_icons "the panel restarted"
    fi
    echo "PASS: the panel that came after Pemla ($case_name) shows four icons in channel order$([ "$case_name" = pemla-first ] && echo ', and again after it restarted')"
    exit 0
    ;;
esac

start_session

case $case_name in
tray | lxqt-tray)
    start_pemla --simulate=25,40,-5,80
    # The digits replace the program icon at the first readout, 1.6 s in.
    wait_for 15 order_is "1 2 3 4" || fail "the tray shows channels '$order', expected '1 2 3 4'"
    # Xfce rewrites the list of items it knows at each new one; writes that
    # overlap cancel each other and lose items.
    if grep -q 'known-items": Operation was cancelled' "$work/panel.log"; then
        fail "the panel's writes of its known items overlapped"
    fi
    echo "PASS: the tray shows the four channels' icons once each, in channel order"
    ;;
fallback)
    command -v trayer >/dev/null || { echo "SKIP: trayer is not installed"; exit 77; }
    start_pemla --simulate=25,40,-5,80
    wait_for 15 order_is "1 2 3 4" || fail "the panel shows channels '$order', expected '1 2 3 4'"
    kill "$panel_pid"
    wait_for 5 eval '! has_name org.kde.StatusNotifierWatcher' || fail "the panel's watcher stayed"
    trayer --edge top --align left --widthtype request --height 32 --SetDockType true \
        >"$work/trayer.log" 2>&1 &
    trayer_pid=$!
    pids+=($trayer_pid)
    wait_for 10 xembed_icons_are 4 || fail "trayer shows $(xembed_icons | wc -l) Pemla icons, expected 4"
    # (trayer puts each icon it is given first: its order is its own.)
    kill "$trayer_pid"
    start_xfce_panel
    wait_for 20 has_name org.kde.StatusNotifierWatcher || fail "the panel did not start again"
    wait_for 15 order_is "1 2 3 4" || fail "the panel shows channels '$order' again, expected '1 2 3 4'"
    xembed_icons_are 0 || fail "XEmbed icons stayed beside the panel's items"
    echo "PASS: trayer took the four icons when the panel quit, and the panel again when it came back"
    ;;
menu)
    start_pemla --simulate=25,40,-5,80
    wait_for 10 main_window >/dev/null || fail "no Pemla window appeared"
    window=$(main_window)
    wait_for 10 item_of_channel 2 >/dev/null || fail "channel 2's item is not on the bus"
    item=$(item_of_channel 2)
    window_state_is Iconic || fail "the window did not start minimized"
    # The task list shows the minimized window's name: the compact title, whole.
    compact_name() { xprop -id "$window" _NET_WM_NAME 2>/dev/null | grep -qF '= "25 40 −5 80 °C"'; }
    wait_for 10 compact_name || fail "the minimized window's name is: $(xprop -id "$window" _NET_WM_NAME)"

    # "Näytä" (entry 1) chosen as Xfce sends it: one EventGroup.
    errors=$(gdbus call --session --dest "$item" --object-path /MenuBar \
        --method com.canonical.dbusmenu.EventGroup "[(1, 'clicked', <int32 0>, uint32 0)]") ||
        fail "EventGroup was refused"
    [ "$errors" = "(@ai [],)" ] || fail "EventGroup answered $errors"
    wait_for 5 window_state_is Normal || fail "Näytä did not show the window"

    # A left click on an item that is no menu: Activate shows a minimized window.
    xdotool windowminimize "$window"
    wait_for 5 window_state_is Iconic || fail "the window did not minimize"
    gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
        --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate was refused"
    wait_for 5 window_state_is Normal || fail "Activate did not show the window"

    # A second start with the same settings shows this window and ends with 0.
    xdotool windowminimize "$window"
    wait_for 5 window_state_is Iconic || fail "the window did not minimize"
    "$work/pemla" --simulate=25,40,-5,80 >"$work/second.log" 2>&1 &
    second_pid=$!
    wait_for 10 eval '! kill -0 $second_pid 2>/dev/null' || fail "the second start still runs after 10 s"
    wait "$second_pid" || fail "the second start ended with status $?"
    wait_for 5 window_state_is Normal || fail "the second start did not show the window"

    # "Lopeta" (entry 2): Pemla saves and ends with status 0.
    rm -f "$work/pemla.INI"
    gdbus call --session --dest "$item" --object-path /MenuBar \
        --method com.canonical.dbusmenu.EventGroup "[(2, 'clicked', <int32 0>, uint32 0)]" \
        >/dev/null 2>&1 # Pemla may be gone before it answers
    wait_for 10 eval '! kill -0 $pemla_pid 2>/dev/null' || fail "Pemla still runs 10 s after Lopeta"
    wait "$pemla_pid"
    status=$?
    [ $status -eq 0 ] || fail "Pemla ended with status $status"
    [ "$(grep -c '^Use=1' "$work/pemla.INI" 2>/dev/null)" = 4 ] ||
        fail "the settings saved at the end lack the four channels: $(cat "$work/pemla.INI" 2>&1)"
    echo "PASS: compact name while minimized; Näytä through EventGroup, Activate and a second start show the window; Lopeta saved and ended with 0"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
