# Sourced by the scripts that run Pemla on a private X server: scratch folder, Xvfb and openbox.
# After sourcing: $work (removed at exit), pids+=(...) for processes to stop at exit,
# start_x_session (sets DISPLAY, or returns 1 with the reason on stderr), and
# copy_pemla SRC (a copy in $work with all four channels in use beside it).

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_x_session() {
    # Xvfb picks a free display number and tells it.
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    if [ ! -s "$work/display" ]; then
        echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
        return 1
    fi
    export DISPLAY=:$(head -n1 "$work/display")
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM
    openbox >"$work/openbox.log" 2>&1 &
    pids+=($!)
    sleep 0.5
}

# The program reads its settings beside itself.
copy_pemla() {
    cp "$1" "$work/pemla"
    for i in 1 2 3 4; do printf '[KANAVA%d]\nUse=1\n' "$i"; done >"$work/pemla.INI"
}
