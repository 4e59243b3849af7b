#!/usr/bin/env bash
# Builds Pemla and starts it (run) or runs every test (test), installing what is missing first.
set -euo pipefail
cd "$(dirname "$0")"

RUN_PACKAGES=(cmake make g++ pkg-config qt6-base-dev libxcb1-dev libsystemd-dev libmosquitto-dev nlohmann-json3-dev libmicrohttpd-dev fonts-liberation)
TEST_PACKAGES=("${RUN_PACKAGES[@]}" libgtest-dev libbenchmark-dev xvfb openbox x11-utils
               xdotool wmctrl trayer x11-apps weston qt6-wayland dbus-daemon
               qemu-system-x86 cpio i2c-tools clang-14 libclang-rt-14-dev valgrind
               desktop-file-utils appstream dpkg-dev groff-base udev systemd dbus-bin mosquitto mosquitto-clients
               openssl prometheus xfce4-panel xfwm4 xfconf libglib2.0-bin imagemagick lxqt-panel)
JOBS=$(nproc)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure() { # folder, extra cmake options...
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# The test builds compile each library's files as one (a unity build): Qt's headers are read
# once a library rather than once a file, which takes about 40 % off the build's processor time.
# They link with LLVM's lld, in a quarter of the processor time of the GNU linker.
fast_build=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
            -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

configure_and_build() { # folder, extra cmake options...
    configure "$@"
    cmake --build "$1" -j "$JOBS"
}

phase() { echo "== $* (at ${SECONDS} s)"; }

case "${1:-}" in
run)
    shift
    install_missing "${RUN_PACKAGES[@]}"
    # The program alone: its build needs none of the test packages.
    configure build -DPEMLA_BENCH=OFF -DPEMLA_TESTS=OFF
    cmake --build build -j "$JOBS" --target pemla
    exec ./build/pemla "$@"
    ;;
test)
    install_missing "${TEST_PACKAGES[@]}"
    phase "Building"
    # Line tables only (-g1): enough for the stack traces of a failed test,
    # sanitizer or valgrind, and a much faster build than full debug information; -O1, which
    # builds faster than -O2 and runs the suite as fast.
    configure_and_build build "${fast_build[@]}" -DPEMLA_TESTS=ON -DPEMLA_BENCH=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
    if [ -x tests/qemu/fetch-kernel.sh ]; then
        tests/qemu/fetch-kernel.sh build/kernel || echo "No kernel for the qemu test; it will be skipped."
    fi
    # The sanitizer build, which holds the settings fuzzer too, needs nothing from the suite: it is
    # built beside it at the lowest priority, so that the suite, which mostly waits on its peers,
    # keeps the processor first. It is clang's, unoptimised (the fuzzer itself at -O1): half the
    # processor time of GCC's at -O1, and its suite still runs in well under a minute.
    phase "Testing, with the sanitizer build beside it"
    set -m # the build in a process group of its own, so that a failed suite can end it
    (
        CC=clang-14 CXX=clang++-14 configure build-asan "${fast_build[@]}" -DPEMLA_SANITIZE=ON -DPEMLA_FUZZ=ON \
            -DPEMLA_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG"
        nice -n 19 cmake --build build-asan -j "$JOBS" --target sanitizer_tests fuzz_settings
    ) >build-side.log 2>&1 &
    side=$!
    set +m
    trap 'kill -- "-$side" 2>/dev/null || true' EXIT
    # One test more than processors: most of them wait on their peers most of the time.
    ctest --test-dir build --output-on-failure -j "$((JOBS + 1))"
    phase "Waiting for the sanitizer build"
    if ! wait "$side"; then
        tail -n 60 build-side.log
        echo "The sanitizer build failed; its whole output is in build-side.log" >&2
        exit 1
    fi
    trap - EXIT
    phase "The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the settings fuzzer beside it"
    # Only the programs of the tests run there. The fuzzer, one process for a bounded time on a
    # copy of its corpus, runs beside the suite.
    fuzz_dir=build-asan/tests/fuzz
    rm -rf "$fuzz_dir/corpus" && cp -r tests/fuzz/corpus "$fuzz_dir/corpus"
    "$fuzz_dir/fuzz_settings" -max_total_time="${PEMLA_FUZZ_SECONDS:-30}" \
        -print_final_stats=1 -artifact_prefix="$fuzz_dir/" "$fuzz_dir/corpus" >"$fuzz_dir/fuzz.log" 2>&1 &
    fuzz=$!
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE 'kernel|e2e|valgrind|package'
    phase "Waiting for the settings fuzzer"
    if ! wait "$fuzz"; then
        tail -n 40 "$fuzz_dir/fuzz.log"
        echo "The settings fuzzer found a fault; its input is in $fuzz_dir/" >&2
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$fuzz_dir/fuzz.log"
    phase "Done"
    ;;
*)
    echo "usage: $0 run [PEMLA OPTIONS...] | test" >&2
    exit 2
    ;;
esac
