#!/usr/bin/env bash
# Takes docs/plot-window.png: Pemla (--simulate) on a private X server with openbox, its log seeded
# with a day of made-up readings, the "Käyrä" window opened through the menu bar.
# usage: docs/plot-screenshot.sh [BUILD_DIR]   (needs Xvfb, openbox, xdotool, xprop, python3, ImageMagick)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
source "$here/../tests/e2e/xsession.sh"
export TZ=Europe/Helsinki
copy_pemla "$build/pemla"
# Channels 1, 2 and 4 in use; channel 1 with alarm limits.
printf '[KANAVA1]\nUse=1\nAlarmLow=10\nAlarmHigh=30\n[KANAVA2]\nUse=1\n[KANAVA3]\nUse=0\n[KANAVA4]\nUse=1\n' >"$work/pemla.INI"

# A day of readings: a greenhouse (1), a fermenter (2), a cupboard whose joystick failed for
# 40 minutes (4); and an hour in the night when Pemla did not run.
live=$(python3 - "$XDG_DATA_HOME/pemla/log" <<'PY'
import datetime, math, os, random, sys
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
random.seed(7)
now = datetime.datetime.now().astimezone().replace(second=0, microsecond=0)
for m in range(24 * 60, 0, -1):
    t = (now - datetime.timedelta(minutes=m)).astimezone()
    if 14 * 60 < m < 15 * 60:
        continue
    hour = t.hour + t.minute / 60
    c1 = 17 + 9 * math.sin((hour - 9) / 24 * 2 * math.pi) + random.gauss(0, 0.04)
    c2 = 19.5 + 0.6 * math.sin(m / 97) + random.gauss(0, 0.02)
    c4 = "" if 300 < m < 340 else "%.1f" % (24 + 1.5 * math.sin(m / 180) + random.gauss(0, 0.03))
    path = os.path.join(folder, t.strftime("%Y-%m-%d") + ".csv")
    new = not os.path.exists(path)
    with open(path, "a") as f:
        if new:
            f.write("time,kanava1,kanava2,kanava3,kanava4\n")
        offset = t.strftime("%z")
        f.write("%s%s:%s,%.1f,%.1f,,%s\n" % (t.strftime("%Y-%m-%dT%H:%M:%S"), offset[:3], offset[3:], c1, c2, c4))
print("%.1f,%.1f,0,%s" % (c1, c2, c4 or 24))  # the simulated port goes on from the last line
PY
)

start_x_session
"$work/pemla" --simulate="$live" >"$work/pemla.log" 2>&1 &
pids+=($!)
find_pemla_window $! 10 || { echo "Pemla's window did not appear" >&2; exit 1; }
sleep 2
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowmap --sync "$window"
sleep 1
# The menu bar's "Käyrä" is its second item, right of "File".
xdotool mousemove --window "$window" 56 8 click 1
sleep 2
plot=$(xdotool search --name '^Pemla – Käyrä$' | head -n1 || true)
[ -n "$plot" ] || { echo "the Käyrä window did not open" >&2; exit 1; }
xdotool windowsize --sync "$plot" 760 440
xdotool windowmove --sync "$plot" 20 20
sleep 3
import -window "$plot" "$here/plot-window.png"
echo "wrote $here/plot-window.png"
