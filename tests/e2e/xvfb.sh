# Sourced by the session tests: start_xvfb SCREEN starts an X server of the test's own (its
# output in $work/xvfb.log, its pid added to pids), sets DISPLAY, or returns 1.
#
# A display number of our own: Xvfb's lock file names the server that holds it. A number
# another server holds (another test started at the same moment) makes ours end: then
# another number. (Xvfb -displayfd let two servers started together pick one number.)
start_xvfb() { # screen, as WIDTHxHEIGHTxDEPTH
    local attempt xvfb number
    for attempt in 1 2 3 4 5; do
        number=$((100 + RANDOM % 800))
        # -noreset: the server does not reset when its last client (the check below) leaves,
        # which refused the window manager connecting at that moment.
        Xvfb ":$number" -screen 0 "$1" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
        xvfb=$!
        pids+=($xvfb)
        export DISPLAY=:$number
        for _ in $(seq 200); do
            kill -0 "$xvfb" 2>/dev/null || break
            [ "$({ tr -d ' ' <"/tmp/.X$number-lock"; } 2>/dev/null)" = "$xvfb" ] &&
                xprop -root >/dev/null 2>&1 && return 0
            sleep 0.05
        done
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
    done
    echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    return 1
}
