#!/usr/bin/env bash
# Measures Pemla's CPU, memory and start-up time beside a bare Qt window, both minimized, on a private X server,
# then again with an XEmbed tray (trayer) holding Pemla's four channel icons and one static icon of the bare window.
# usage: footprint.sh [BUILD_DIR] [--seconds N] [--rounds N] [--plain-only | --tray-only]
#        footprint.sh [BUILD_DIR] --count fixed|drifting [--tray] [--sensors] [--warm-up N] [--seconds N]
#        (BUILD_DIR holds pemla; default: build beside this folder)
# --count counts instead of timing: user-space instructions under callgrind, wake-ups, system calls and memory,
# side by side with the bare window; fixed is --simulate=21,18,24,23 for 60 s, drifting one whole simulated
# cycle (600 s) of --simulate, each after a 20 s warm-up. --sensors: channels 3 and 4 read hwmon sensors of a
# sysfs tree of the script's own (PEMLA_SYSFS), which may add one wake-up per readout.
# Prints one figure a line and a "MISSES:" line for each target missed; exits 0 whatever the figures.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=
seconds=60
rounds=3
starts=5
plain=yes
tray=yes
count=
count_tray=no
count_sensors=no
warm_up=20
seconds_given=
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=${2:-}; seconds_given=yes; shift 2 || { echo "--seconds needs a number" >&2; exit 2; } ;;
    --seconds=*) seconds=${1#--seconds=}; seconds_given=yes; shift ;;
    --count) count=${2:-}; shift 2 || { echo "--count needs fixed or drifting" >&2; exit 2; } ;;
    --count=*) count=${1#--count=}; shift ;;
    --tray) count_tray=yes; shift ;;
    --sensors) count_sensors=yes; shift ;;
    --warm-up) warm_up=${2:-}; shift 2 || { echo "--warm-up needs a number" >&2; exit 2; } ;;
    --warm-up=*) warm_up=${1#--warm-up=}; shift ;;
    --rounds) rounds=${2:-}; shift 2 || { echo "--rounds needs a number" >&2; exit 2; } ;;
    --rounds=*) rounds=${1#--rounds=}; shift ;;
    --plain-only) tray=no; shift ;;
    --tray-only) plain=no; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
case $count in
'') ;;
fixed) [ -n "$seconds_given" ] || seconds=60 ;;
drifting) [ -n "$seconds_given" ] || seconds=600 ;;
*) echo "--count takes fixed or drifting, not '$count'" >&2; exit 2 ;;
esac
[[ $warm_up =~ ^[0-9]+$ ]] || { echo "--warm-up needs a whole number of seconds, not '$warm_up'" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "--seconds needs a whole number above 0, not '$seconds'" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a whole number above 0, not '$rounds'" >&2; exit 2; }
[ "$plain" = yes ] || [ "$tray" = yes ] || { echo "--plain-only and --tray-only leave nothing to run" >&2; exit 2; }
build=${build:-$here/../build}
[ -x "$build/pemla" ] || { echo "no pemla in $build: build it first" >&2; exit 2; }
tools=(Xvfb openbox xprop stdbuf g++ pkg-config awk)
[ "$tray" = yes ] && tools+=(trayer xdotool xwininfo)
[ -n "$count" ] && tools+=(valgrind callgrind_control strace)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

# Targets of the timed rounds: memory, pemla/bare at most this, with and without the tray. Their CPU ratio
# swings by ±0.15 between rounds on a shared machine: it is printed, not judged; --count judges instructions.
rss_target=1.30
# Counted (--count): instructions with fixed temperatures and drifting with a tray, and wake-ups with fixed temperatures
# (at most the bare window's plus one a readout: the station's thread ticks as the bare window's timer does, and
# the window's thread wakes once a readout to show it).
count_fixed_target=1.20
count_drifting_tray_target=1.90

source "$here/../tests/e2e/xsession.sh"
die() { echo "footprint: $*" >&2; exit 1; }

# The bare window, built as plainly as Qt allows.
echo "building the bare window ..."
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -fPIC "$here/bare/bare.cpp" -o "$work/bare" $(pkg-config --cflags --libs Qt6Widgets) ||
    die "could not build bench/bare/bare.cpp"

# No session bus for either program, in any round. A bus from the desktop this
# runs on could hold a StatusNotifierWatcher, and Pemla (like Qt's own tray
# icon) would then put its icons there instead of embedding them in our
# private X server with XEmbed. Unsetting DBUS_SESSION_BUS_ADDRESS alone is not
# enough: libdbus then takes $XDG_RUNTIME_DIR/bus if there is one, or else
# autolaunches a bus of its own through the X server (dbus-launch), so the
# address names a socket in our scratch folder where nothing listens.
unset DBUS_SESSION_BUS_ADDRESS
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"

copy_pemla "$build/pemla"
if [ "$count_sensors" = yes ]; then
    # An LM75 on I²C and a DS18B20 on 1-Wire, as the kernel lays them out.
    n=0
    for dev in platform/i2c-0/0-0048:lm75:21500 w1_bus_master1/28-0316a2795aff:w1_slave_temp:18250; do
        IFS=: read -r path chip value <<<"$dev"
        n=$((n + 1))
        mkdir -p "$work/sys/devices/$path/hwmon/hwmon$n" "$work/sys/class/hwmon"
        ln -s "../../../$(basename "$path")" "$work/sys/devices/$path/hwmon/hwmon$n/device"
        ln -s "../../devices/$path/hwmon/hwmon$n" "$work/sys/class/hwmon/hwmon$n"
        echo "$chip" >"$work/sys/devices/$path/hwmon/hwmon$n/name"
        echo "$value" >"$work/sys/devices/$path/hwmon/hwmon$n/temp1_input"
    done
    export PEMLA_SYSFS=$work/sys
    {
        for i in 1 2; do printf '[KANAVA%d]\nUse=1\n' "$i"; done
        printf '[KANAVA3]\nUse=1\nSource=hwmon:0-0048/temp1\n'
        printf '[KANAVA4]\nUse=1\nSource=hwmon:28-0316a2795aff/temp1\n'
    } >"$work/pemla.INI"
fi
start_x_session || die "no X server"
unset QT_NO_GLIB
sleep 1

map_seconds=20 # how long a window may take to be mapped
now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; } # no fork: bash's own clock

# Starts a program in the background and sets started_pid and started_us (the time just before exec).
launch() { # executable, args...
    started_us=$(now_us)
    "$@" >>"$work/programs.log" 2>&1 &
    started_pid=$!
    pids+=($started_pid)
}

# The window manager lists each window it takes, a minimized one too, in the
# root window's _NET_CLIENT_LIST. A spy stamps every change of that list as it
# arrives, so the start-up time needs no polling that would compete with the
# program starting.
mkfifo "$work/spy"
stdbuf -oL xprop -root -spy _NET_CLIENT_LIST >"$work/spy" 2>/dev/null &
pids+=($!)
while IFS= read -r line; do echo "${EPOCHREALTIME/./} $line"; done <"$work/spy" >"$work/clients.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/clients.log" ] && break; sleep 0.05; done
[ -s "$work/clients.log" ] || die "could not watch the window manager's client list"

# Waits until the window manager lists a window of pid and sets window, mapped_us
# (when the list first held it) and mapped_state (its WM_STATE, Iconic when minimized).
wait_mapped() { # pid, name for messages, time of exec in us
    local pid=$1 name=$2 since=$3 t line id deadline=$((SECONDS + map_seconds))
    declare -A seen=()
    while [ $SECONDS -le $deadline ]; do
        kill -0 "$pid" 2>/dev/null || die "$name ended before its window was mapped"
        while read -r t line; do
            [ "$t" -ge "$since" ] || continue
            for id in $(grep -o '0x[0-9a-f]*' <<<"$line"); do
                [ -n "${seen[$id]:-}" ] && continue
                seen[$id]=1
                [ "$(xprop -id "$id" _NET_WM_PID 2>/dev/null)" = "_NET_WM_PID(CARDINAL) = $pid" ] || continue
                window=$id
                mapped_us=$t
                mapped_state=$(xprop -id "$id" WM_STATE 2>/dev/null | sed -n 's/^.*window state: //p')
                return 0
            done
        done <"$work/clients.log"
        sleep 0.05
    done
    die "the window manager listed no window of $name in $map_seconds s"
}

stop() { # pid: ends it and forgets it, so the clean-up never signals a reused pid
    local p kept=()
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
    pids=("${kept[@]}")
}

# Run time in ns of every thread of pid: the first field of each task's schedstat.
cpu_ns() { # pid
    local total=0 f first
    for f in /proc/"$1"/task/*/schedstat; do
        read -r first _ 2>/dev/null <"$f" || continue
        total=$((total + first))
    done
    echo "$total"
}

rss_kib() { # pid
    awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; } # the upper one of an even count
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
pct() { awk -v c="$1" -v t="$2" 'BEGIN { printf "%.3f", 100 * c / t }'; }
over() { awk -v r="$1" -v t="$2" 'BEGIN { exit !(r == "inf" || r + 0 > t + 0) }'; }

misses=()
# ---------------------------------------------------------------- start-up
start_up() {
    echo "start-up: exec to the window manager listing the window, $starts starts each, one at a time"
    local n pemla_starts=() bare_starts=() pemla_state bare_state pemla_start bare_start
    for n in $(seq "$starts"); do
        launch "$work/pemla" --simulate
        wait_mapped "$started_pid" pemla "$started_us"
        pemla_starts+=($(((mapped_us - started_us) / 1000)))
        [ "$n" -eq 1 ] && pemla_state=$mapped_state
        stop "$started_pid"

        launch "$work/bare"
        wait_mapped "$started_pid" bare "$started_us"
        bare_starts+=($(((mapped_us - started_us) / 1000)))
        [ "$n" -eq 1 ] && bare_state=$mapped_state
        stop "$started_pid"
    done
    pemla_start=$(median "${pemla_starts[@]}")
    bare_start=$(median "${bare_starts[@]}")
    echo "start-up pemla: median $pemla_start ms (runs ${pemla_starts[*]} ms; window state $pemla_state)"
    echo "start-up bare: median $bare_start ms (runs ${bare_starts[*]} ms; window state $bare_state)"
    echo "start-up ratio pemla/bare: $(ratio "$pemla_start" "$bare_start")"
}

# ---------------------------------------------------------------- tray icons
# The icons a tray has embedded: windows of pid that are mapped and that the
# window manager does not manage (an icon with no tray stays unmapped, and the
# main window is managed, minimized or not).
embedded_icons() { # pid
    local managed w n=0
    managed=$(xprop -root _NET_CLIENT_LIST 2>/dev/null)
    for w in $(xdotool search --all --pid "$1" 2>/dev/null); do
        [[ $managed == *"$(printf '0x%x' "$w")"* ]] && continue
        xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && n=$((n + 1))
    done
    echo "$n"
}

# Waits up to seconds for pid to have count icons embedded; dies otherwise.
expect_icons() { # pid, name for messages, count, seconds, when for messages
    local deadline=$((SECONDS + $4)) n
    while :; do
        n=$(embedded_icons "$1")
        [ "$n" -eq "$3" ] && return 0
        [ $SECONDS -lt "$deadline" ] || break
        sleep 0.2
    done
    die "with tray: $5: $2 has $n icons embedded in the tray, not $3: the round does not measure what it should"
}

# The tray: trayer, docked at the top of the screen, taking the icons with
# XEmbed. Started once, after the rounds without it.
start_tray() {
    launch trayer --edge top --align right --widthtype request --height 32 --SetDockType true
    trayer_pid=$started_pid
    wait_mapped "$trayer_pid" trayer "$started_us"
}

# ---------------------------------------------------------------- side by side
# One round: both programs started afresh and measured over the same
# $seconds s. A single round's CPU ratio swings by about ±0.1 on a 2-core VM
# (the two programs' wake-ups meet cache and scheduler states that differ from
# run to run), so the verdict takes the median of the rounds, every round
# printed; memory is steady and is judged on the worst round. The programs
# start in turn first, so neither always has the head start.
# With the tray, Pemla shows an icon for each of its four channels, redrawn
# when its digits change, and the bare window one icon that never changes.
cpu_ratios=(); rss_ratios=(); growths=()
side_by_side() { # round number, kind (plain or tray)
    local round=$1 kind=$2 pemla bare pemla_us bare_us pemla_window prefix='' bare_args=()
    if [ "$kind" = tray ]; then
        prefix="with tray: "
        bare_args=(--tray)
    fi
    if [ $((round % 2)) -eq 1 ]; then
        launch "$work/pemla" --simulate; pemla=$started_pid; pemla_us=$started_us
        launch "$work/bare" "${bare_args[@]}"; bare=$started_pid; bare_us=$started_us
    else
        launch "$work/bare" "${bare_args[@]}"; bare=$started_pid; bare_us=$started_us
        launch "$work/pemla" --simulate; pemla=$started_pid; pemla_us=$started_us
    fi
    wait_mapped "$pemla" pemla "$pemla_us"
    pemla_window=$window
    wait_mapped "$bare" bare "$bare_us"
    if [ "$kind" = tray ]; then
        expect_icons "$pemla" pemla 4 10 "round $round, at the start"
        expect_icons "$bare" bare 1 10 "round $round, at the start"
    fi
    sleep 2

    local pemla_rss0 bare_rss0 pemla_cpu0 bare_cpu0 t0 t1 pemla_cpu1 bare_cpu1 pemla_rss1 bare_rss1
    pemla_rss0=$(rss_kib "$pemla"); bare_rss0=$(rss_kib "$bare")
    pemla_cpu0=$(cpu_ns "$pemla"); bare_cpu0=$(cpu_ns "$bare")
    t0=$(now_us)
    sleep "$seconds"
    pemla_cpu1=$(cpu_ns "$pemla"); bare_cpu1=$(cpu_ns "$bare")
    t1=$(now_us)
    pemla_rss1=$(rss_kib "$pemla"); bare_rss1=$(rss_kib "$bare")
    kill -0 "$pemla" 2>/dev/null || die "${prefix}pemla ended during round $round"
    kill -0 "$bare" 2>/dev/null || die "${prefix}the bare window ended during round $round"
    local title
    title=$(icon_name "$pemla_window")
    [[ $title == *"°C" ]] || die "${prefix}pemla's icon name is '$title', not temperatures: it is not measuring"
    if [ "$kind" = tray ]; then
        expect_icons "$pemla" pemla 4 0 "round $round, at the end"
        expect_icons "$bare" bare 1 0 "round $round, at the end"
    fi

    local elapsed_ns=$(((t1 - t0) * 1000))
    local pemla_cpu=$((pemla_cpu1 - pemla_cpu0)) bare_cpu=$((bare_cpu1 - bare_cpu0))
    local cpu_ratio rss_ratio0 rss_ratio1
    cpu_ratio=$(ratio "$pemla_cpu" "$bare_cpu")
    rss_ratio0=$(ratio "$pemla_rss0" "$bare_rss0")
    rss_ratio1=$(ratio "$pemla_rss1" "$bare_rss1")
    echo "${prefix}round $round ($(awk -v t="$elapsed_ns" 'BEGIN { printf "%.1f", t / 1e9 }') s from 2 s after both windows were mapped; pemla's icon name '$title'):"
    echo "  cpu pemla $(pct "$pemla_cpu" "$elapsed_ns") % of one core ($((pemla_cpu / 1000000)) ms, all threads), bare $(pct "$bare_cpu" "$elapsed_ns") % ($((bare_cpu / 1000000)) ms): ratio $cpu_ratio"
    echo "  rss pemla $pemla_rss0 KiB after start, $pemla_rss1 KiB after $seconds s; bare $bare_rss0 / $bare_rss1 KiB: ratio $rss_ratio0 / $rss_ratio1"
    [ "$kind" = tray ] && echo "  icons embedded in the tray at the start and at the end: pemla 4, bare 1"
    cpu_ratios+=("$cpu_ratio")
    rss_ratios+=("$rss_ratio0" "$rss_ratio1")
    growths+=($((pemla_rss1 - pemla_rss0)):$pemla_rss0)
    stop "$pemla"
    stop "$bare"
}

# Judges the rounds of one kind against the memory target, and prints their CPU ratio.
verdict() { # prefix
    local prefix=$1 cpu_ratio rss_ratio flat=yes g growth
    cpu_ratio=$(median "${cpu_ratios[@]}")
    echo "${prefix}cpu ratio pemla/bare: median $cpu_ratio of rounds ${cpu_ratios[*]} (a figure, not a target)"
    rss_ratio=$(printf '%s\n' "${rss_ratios[@]}" | sort -n | tail -n1)
    echo "${prefix}rss ratio pemla/bare: worst $rss_ratio of rounds ${rss_ratios[*]} (after start / after $seconds s; target at most $rss_target)"
    over "$rss_ratio" "$rss_target" && misses+=("${prefix}rss ratio pemla/bare $rss_ratio is above $rss_target")
    for g in "${growths[@]}"; do
        growth=${g%%:*}
        awk -v g="$growth" -v s="${g#*:}" 'BEGIN { exit !(g < 1024 || g < 0.05 * s) }' || flat=no
    done
    echo "${prefix}rss pemla flat: $flat (growth per round in KiB: $(for g in "${growths[@]}"; do printf '%s ' "${g%%:*}"; done))"
    [ "$flat" = yes ] || misses+=("${prefix}pemla's rss grew during a round: not flat")
}

# ---------------------------------------------------------------- counted
# What a shared machine cannot blur: user-space instructions (callgrind, whole
# process, all threads, --trace-children=no), wake-ups (voluntary context
# switches of every thread, from /proc/PID/task/*/status), system calls
# (strace -c -f) and resident memory. Both programs run side by side over the
# same span: first both under callgrind, zeroed after the warm-up and dumped at
# the end; then both natively for the wake-ups and the memory (60 s), and under
# strace for the system calls (60 s), each after the same warm-up.

wake_ups() { # pid: voluntary context switches of all its threads so far
    awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }' /proc/"$1"/task/*/status 2>/dev/null
}

per_minute() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n * 60 / s }'; }
ratio3() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "inf" }'; }

# The instructions in one callgrind dump: its "totals:" line (Ir is the only event collected).
dump_total() { # file
    awk '/^totals:/ { print $2; found = 1 } END { exit !found }' "$1"
}

# Calls counted in a strace -c summary: the calls column of each system call's line.
strace_calls() { # file
    awk '/^-+/ { part++; next } part == 1 && NF >= 5 { n += $4 } END { print n + 0 }' "$1"
}

# Starts pemla and bare side by side (alternating which starts first does not
# matter to counts), waits for their windows and, with the tray, their icons.
count_start() { # wrapper command (may be empty)...
    local pemla_us bare_us
    launch "$@" "$work/pemla" "${pemla_args[@]}"; pemla=$started_pid; pemla_us=$started_us
    launch "$@" "$work/bare" "${bare_args[@]}"; bare=$started_pid; bare_us=$started_us
    wait_mapped "$pemla" pemla "$pemla_us"; pemla_window=$window
    wait_mapped "$bare" bare "$bare_us"
    if [ "$count_tray" = yes ]; then
        expect_icons "$pemla" pemla 4 "$map_seconds" "at the start"
        expect_icons "$bare" bare 1 "$map_seconds" "at the start"
    fi
}

count_check() { # what for messages
    local title
    kill -0 "$pemla" 2>/dev/null || die "pemla ended during $1"
    kill -0 "$bare" 2>/dev/null || die "the bare window ended during $1"
    title=$(icon_name "$pemla_window")
    [[ $title == *"°C" ]] || die "during $1 pemla's icon name is '$title', not temperatures: it is not measuring"
    if [ "$count_tray" = yes ]; then
        expect_icons "$pemla" pemla 4 0 "at the end of $1"
        expect_icons "$bare" bare 1 0 "at the end of $1"
    fi
    echo "  pemla's icon name at the end of $1: '$title'"
}

count_mode() {
    local pemla bare pemla_window pemla_args=() bare_args=() what
    case $count in
    fixed) pemla_args=(--simulate=21,18,24,23); what="fixed temperatures (--simulate=21,18,24,23)" ;;
    drifting) pemla_args=(--simulate); what="drifting simulation (--simulate, one cycle is 600 s)" ;;
    esac
    if [ "$count_tray" = yes ]; then
        bare_args=(--tray)
        what="$what, with trayer holding pemla's 4 icons and bare's 1"
        start_tray
    else
        what="$what, no tray"
    fi
    [ "$count_sensors" = yes ] && what="$what; channels 3 and 4 read hwmon sensors (PEMLA_SYSFS)"
    echo "counted: $what; ${warm_up} s warm-up, then $seconds s"
    map_seconds=180 # callgrind starts a Qt program 20 to 50 times slower

    # Instructions.
    local tool=(valgrind --tool=callgrind --trace-children=no --dump-line=no --callgrind-out-file="$work/callgrind.%p")
    count_start "${tool[@]}"
    sleep "$warm_up"
    callgrind_control -z "$pemla" >/dev/null 2>&1 || die "callgrind_control could not zero pemla's counts"
    callgrind_control -z "$bare" >/dev/null 2>&1 || die "callgrind_control could not zero the bare window's counts"
    sleep "$seconds"
    callgrind_control -d "$pemla" >/dev/null 2>&1 || die "callgrind_control could not dump pemla's counts"
    callgrind_control -d "$bare" >/dev/null 2>&1 || die "callgrind_control could not dump the bare window's counts"
    count_check "the callgrind run"
    local pemla_ir bare_ir ir_ratio
    pemla_ir=$(dump_total "$work/callgrind.$pemla.1") || die "no callgrind dump of pemla"
    bare_ir=$(dump_total "$work/callgrind.$bare.1") || die "no callgrind dump of the bare window"
    stop "$pemla"; stop "$bare"
    ir_ratio=$(ratio3 "$pemla_ir" "$bare_ir")
    echo "instructions in $seconds s: pemla $pemla_ir, bare $bare_ir: ratio $ir_ratio"
    echo "instructions per minute: pemla $(per_minute "$pemla_ir" "$seconds"), bare $(per_minute "$bare_ir" "$seconds")"
    if [ "$count" = fixed ]; then
        echo "instruction ratio target: at most $count_fixed_target"
        over "$ir_ratio" "$count_fixed_target" && misses+=("instructions with fixed temperatures: ratio $ir_ratio is above $count_fixed_target")
    elif [ "$count_tray" = yes ]; then
        echo "instruction ratio target: at most $count_drifting_tray_target"
        over "$ir_ratio" "$count_drifting_tray_target" && misses+=("instructions drifting with a tray: ratio $ir_ratio is above $count_drifting_tray_target")
    fi

    # Wake-ups, memory and, as a figure only, CPU time; then system calls.
    map_seconds=20
    local span=60 pemla_w0 bare_w0 pemla_w1 bare_w1 pemla_c0 bare_c0 pemla_c1 bare_c1 pemla_rss bare_rss
    count_start
    sleep "$warm_up"
    pemla_w0=$(wake_ups "$pemla"); bare_w0=$(wake_ups "$bare")
    pemla_c0=$(cpu_ns "$pemla"); bare_c0=$(cpu_ns "$bare")
    sleep "$span"
    pemla_w1=$(wake_ups "$pemla"); bare_w1=$(wake_ups "$bare")
    pemla_c1=$(cpu_ns "$pemla"); bare_c1=$(cpu_ns "$bare")
    pemla_rss=$(rss_kib "$pemla"); bare_rss=$(rss_kib "$bare")
    local pemla_wakes=$((pemla_w1 - pemla_w0)) bare_wakes=$((bare_w1 - bare_w0)) rss_ratio
    echo "wake-ups per minute (voluntary context switches, all threads): pemla $(per_minute "$pemla_wakes" "$span"), bare $(per_minute "$bare_wakes" "$span")"
    if [ "$count" = fixed ]; then
        # With sensor channels, their reader's thread wakes once a readout too. Give or take the odd
        # tick the kernel merges or splits: 1 %.
        local readouts=$((span * 10 / 16))
        echo "wake-up target: at most the bare window's plus one a readout ($readouts in $span s), within 1 %"
        awk -v p="$pemla_wakes" -v b="$bare_wakes" -v r="$readouts" 'BEGIN { exit !(p > 1.01 * (b + r) + 1) }' &&
            misses+=("wake-ups with fixed temperatures: pemla $pemla_wakes, bare $bare_wakes and $readouts readouts in $span s")
    fi
    rss_ratio=$(ratio "$pemla_rss" "$bare_rss")
    echo "rss after $((warm_up + span)) s: pemla $pemla_rss KiB, bare $bare_rss KiB: ratio $rss_ratio (target at most $rss_target)"
    over "$rss_ratio" "$rss_target" && misses+=("rss ratio pemla/bare $rss_ratio is above $rss_target")
    echo "cpu time (schedstat, a figure only): pemla $(((pemla_c1 - pemla_c0) / 1000000)) ms, bare $(((bare_c1 - bare_c0) / 1000000)) ms: ratio $(ratio "$((pemla_c1 - pemla_c0))" "$((bare_c1 - bare_c0))")"

    strace -c -f -q -p "$pemla" -o "$work/strace.pemla" & local pemla_trace=$!
    strace -c -f -q -p "$bare" -o "$work/strace.bare" & local bare_trace=$!
    sleep "$span"
    kill -INT "$pemla_trace" "$bare_trace"
    wait "$pemla_trace" "$bare_trace"
    count_check "the wake-up and system-call runs"
    local pemla_calls bare_calls
    pemla_calls=$(strace_calls "$work/strace.pemla"); bare_calls=$(strace_calls "$work/strace.bare")
    echo "system calls per minute (strace -c -f): pemla $(per_minute "$pemla_calls" "$span"), bare $(per_minute "$bare_calls" "$span")"
    echo "  pemla's: $(awk '/^-+/ { part++; next } part == 1 && NF >= 5 { printf "%s %s  ", $NF, $4 }' "$work/strace.pemla")"
    echo "  bare's:  $(awk '/^-+/ { part++; next } part == 1 && NF >= 5 { printf "%s %s  ", $NF, $4 }' "$work/strace.bare")"
    stop "$pemla"; stop "$bare"
}

if [ -n "$count" ]; then
    count_mode
    for m in "${misses[@]}"; do echo "MISSES: $m"; done
    [ ${#misses[@]} -eq 0 ] && echo "all targets met"
    exit 0
fi

if [ "$plain" = yes ]; then
    start_up
    echo "side by side: both minimized, $rounds rounds of $seconds s"
    cpu_ratios=(); rss_ratios=(); growths=()
    for round in $(seq "$rounds"); do side_by_side "$round" plain; done
    verdict ""
fi

if [ "$tray" = yes ]; then
    start_tray
    echo "with tray: side by side: both minimized, pemla with 4 tray icons and bare with 1 in trayer, $rounds rounds of $seconds s"
    cpu_ratios=(); rss_ratios=(); growths=()
    for round in $(seq "$rounds"); do side_by_side "$round" tray; done
    verdict "with tray: "
fi

for m in "${misses[@]}"; do echo "MISSES: $m"; done
[ ${#misses[@]} -eq 0 ] && echo "all targets met"
exit 0
