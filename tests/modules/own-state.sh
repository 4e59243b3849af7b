#!/bin/sh
# Fails where an export module defines a variable of the program's own: a module linking a copy
# of the channel table, the settings or the sampling state reads its zeros instead of the
# program's values. usage: own-state.sh MODULE...
status=0
for module in "$@"; do
    [ -r "$module" ] || { echo "FAIL: cannot read $module"; status=1; continue; }
    # Variables (data, bss, small data, unique globals) in the program's namespaces; a local
    # static of a function shows its function's signature and is no table.
    found=$(nm -C --defined-only "$module" |
        grep -E ' [BbDdGgSsu] (JoyInit|Measure|Station|History|Alarms|Window|Desktop|Pemla)::[A-Za-z0-9_:]+$')
    if [ -n "$found" ]; then
        echo "FAIL: $module defines the program's variables:"
        echo "$found"
        status=1
    else
        echo "ok: $module defines none of the program's variables"
    fi
done
exit $status
