#!/usr/bin/env bash
# Pemla's alarm notifications under a real notification server (dunst or xfce4-notifyd): one per channel on screen.
# usage: real-servers.sh PEMLA SERVER [SHOT.png]   (SERVER: dunst | xfce4-notifyd)
# Channels 1 and 2 start above their high limit: two notifications. Channel 1
# switched off ends its alarm and switched on starts a new one: each time its
# notification is replaced, so two stay on screen. Prints the count after each
# step and leaves a screenshot of each step for the eye (SHOT-1/2/3.png).
# Exit status 77: the server or a tool is not installed.
set -uo pipefail
pemla=$1 server=$2 shot=${3:-/tmp/pemla-notifications.png}
server_program=$server
[ "$server" = xfce4-notifyd ] && server_program=/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd
source "$(dirname "$0")/../e2e/xsession.sh"
need_tools Xvfb openbox dbus-daemon dbus-send xdotool wmctrl xwininfo import "$server_program"
start_x_session || fail "no X server"
start_session_bus || fail "no session bus"
export HOME=$work/home
mkdir -p "$HOME"
case $server in
dunst) dunst >"$work/server.log" 2>&1 & pids+=($!)
       shown() { dunstctl count displayed 2>/dev/null || echo 0; } ;;
xfce4-notifyd) "$server_program" >"$work/server.log" 2>&1 & pids+=($!)
       shown() { xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null | wc -l; } ;;
*) fail "unknown server $server" ;;
esac
wait_for 10 has_name org.freedesktop.Notifications || fail "$server did not take the bus name"
dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
    org.freedesktop.Notifications.GetServerInformation >"$work/server-info"
copy_pemla "$pemla"
printf '[KANAVA1]\nUse=1\nAlarmHigh=30\n[KANAVA2]\nUse=1\nAlarmHigh=30\n' >"$work/pemla.INI"
LANG=C.UTF-8 "$work/pemla" --simulate=35,36,20,20 >"$work/pemla.log" 2>&1 &
pid=$!
pids+=($pid)
find_pemla_window $pid 5 || fail "no Pemla window"
two() { [ "$(shown)" -ge 2 ]; }
wait_for 10 two || fail "not two notifications: $(shown)"
echo "$server $(sed -n 's/^ *string "\(.*\)"/\1/p' "$work/server-info" | tr '\n' ' ')"
echo "two alarms: $(shown) on screen"
import -window root "${shot%.png}-1.png"
wmctrl -i -a "$window"
drawn() { [ "$(import -window "$window" -format '%k' info: 2>/dev/null)" -gt 1 ] 2>/dev/null; }
wait_for 5 drawn || fail "the window was not shown"
height=$(xwininfo -id "$window" | sed -n 's/^ *Height: //p')
for step in "channel 1 off" "channel 1 on"; do
    xdotool mousemove --window "$window" 40 $((height - 273 + 76)) click 1
    # Two readouts: the change and its notification. (What the test looks
    # for, a notification more on screen, has no event of its own to wait on.)
    sleep 3
    echo "$step: $(shown) on screen"
    [ "$(shown)" -eq 2 ] || fail "$step left $(shown) notifications on screen"
    import -window root "${shot%.png}-$([ "$step" = "channel 1 off" ] && echo 2 || echo 3).png"
done
echo "PASS: under $server each channel kept one notification; screenshots ${shot%.png}-1/2/3.png"
