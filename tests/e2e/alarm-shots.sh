#!/usr/bin/env bash
# Screenshots of an alarm on a real panel and notification server, taken 20 s after it started.
# usage: alarm-shots.sh PEMLA mate|lxqt SHOT.png   (exit 77: the desktop's parts are not installed)
# Channel 2 starts above its high limit; the screenshot shows whether the notification is still
# on screen and how the tray shows the alarm. Run by hand for docs/desktops/.
set -uo pipefail
pemla=$1 desktop=$2 shot=$3
case $desktop in
mate) panel=(mate-panel) server=/usr/lib/mate-notification-daemon/mate-notification-daemon ;;
lxqt) panel=(lxqt-panel) server=/usr/bin/lxqt-notificationd ;;
*) echo "unknown desktop $desktop"; exit 2 ;;
esac
[ -x "$server" ] || server=$(command -v "$(basename "$server")" || true)
source "$(dirname "$0")/xsession.sh"
need_tools Xvfb openbox dbus-daemon import "${panel[0]}" "$server"
start_x_session || fail "no X server"
start_session_bus || fail "no session bus"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME/.config/lxqt"
# LXQt: one panel across the bottom with the StatusNotifierItem tray.
printf '[General]\n__userfile__=true\n\n[panel1]\nplugins=tray\nposition=Bottom\nheight=32\n\n[tray]\ntype=statusnotifier\n' \
    >"$HOME/.config/lxqt/panel.conf"
"${panel[@]}" >"$work/panel.log" 2>&1 & pids+=($!)
"$server" >"$work/server.log" 2>&1 & pids+=($!)
wait_for 20 has_name org.kde.StatusNotifierWatcher
# MATE's panel on a bare Xvfb may come up without its notification area: the shot then shows
# the notification alone.
has_name org.kde.StatusNotifierWatcher || echo "the panel's tray did not start; going on without it"
sleep 2 # the panel lays itself out; nothing to wait on
copy_pemla "$pemla"
printf '[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\nAlarmHigh=30\n[KANAVA3]\nUse=1\n' >"$work/pemla.INI"
LANG=C.UTF-8 "$work/pemla" --simulate=25,40,-5,80 >"$work/pemla.log" 2>&1 &
pids+=($!)
sleep 22 # the alarm starts at the first readout (1.6 s); 20 s after it
import -window root "$shot"
echo "screenshot: $shot"
