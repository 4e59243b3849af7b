#!/usr/bin/env bash
# Runs the program under valgrind memcheck on its own X server until its readouts show and 10 s more, closes it,
# and wants 0 errors.
# usage: valgrind.sh PEMLA      (exit 77: valgrind or an X tool is missing)
set -uo pipefail

pemla=$1
here=$(cd "$(dirname "$0")" && pwd)
run_seconds=10 # after the first readouts reached the title: about six more
for tool in valgrind Xvfb openbox xprop xdotool wmctrl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$here/../e2e/xsession.sh"
log=$work/valgrind.log
fail() {
    echo "FAIL: $*"
    [ -f "$log" ] && { echo "---- valgrind log ----"; cat "$log"; }
    [ -f "$work/pemla.log" ] && { echo "---- program output ----"; cat "$work/pemla.log"; }
    exit 1
}

start_x_session || fail "no X server"
copy_pemla "$pemla"

started=$SECONDS
# --child-silent-after-fork: a helper that a library forks (libdbus looking for a
# session bus) would otherwise print a second summary, counting our errors again.
valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
    --child-silent-after-fork=yes --num-callers=40 --suppressions="$here/valgrind.supp" \
    --log-file="$log" "$work/pemla" --simulate=25,40,-5,80 >"$work/pemla.log" 2>&1 &
pemla_pid=$!
pids+=($pemla_pid)

if ! find_pemla_window "$pemla_pid" 60; then
    kill -0 "$pemla_pid" 2>/dev/null || fail "the program ended before its window appeared"
    fail "no window named Pemla appeared within 60 s"
fi
echo "window after $((SECONDS - started)) s under valgrind"

# The readouts reach the title, then a few more run under memcheck.
expected="   25   40   -5   80 °C"
for _ in $(seq 600); do
    title=$(icon_name "$window")
    [ "$title" = "$expected" ] && break
    kill -0 "$pemla_pid" 2>/dev/null || fail "the program ended by itself"
    sleep 0.1
done
echo "icon name after $((SECONDS - started)) s: '$title'"
[ "$title" = "$expected" ] || fail "the readouts did not reach the title under valgrind within 60 s"
sleep "$run_seconds"
kill -0 "$pemla_pid" 2>/dev/null || fail "the program ended by itself"

rm -f "$work/pemla.INI"
closing=$SECONDS
wmctrl -i -c "$window" || fail "the window manager could not close the window"
for _ in $(seq 600); do kill -0 "$pemla_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pemla_pid" 2>/dev/null && fail "the program did not end within 60 s of closing its window"
wait "$pemla_pid"
status=$?
echo "ended $((SECONDS - closing)) s after the close, $((SECONDS - started)) s in all; valgrind exit status $status"
[ -f "$work/pemla.INI" ] || fail "closing did not save the settings"

grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|suppressed:' "$log"
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tail -n1)
[ -n "$errors" ] || fail "valgrind wrote no error summary"
[ "$errors" = 0 ] || fail "valgrind found $errors errors"
definite=$(grep 'definitely lost:' "$log" | tail -n1)
[ -z "$definite" ] || [[ $definite == *"definitely lost: 0 bytes"* ]] || fail "$definite"
[ "$status" -eq 0 ] || fail "exit status $status"
echo "PASS: 0 errors and no definite leaks after readouts of four channels and ${run_seconds} s more"
