#!/usr/bin/env bash
# Times Lectoria's read-aloud road end to end and prints the figures: the
# real program in a private D-Bus session under Xvfb (with trayer as its
# tray), against the tests' fake speech service answering after L ms.
#
#   bench/read-aloud.sh [--delay MS] [--runs N] [--launches N] [--first-reads N]
#                       [--idle S] [--no-idle-after-reads] [--answers-only] [--log FILE]
#                       [--usage-records N]
#
# Builds a Release tree in build/bench-release first (LECTORIA_BUILD_DIR names
# another; LECTORIA_JOBS limits the parallel jobs). Takes about six minutes
# with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps
build_dir=${LECTORIA_BUILD_DIR:-build/bench-release}
jobs=${LECTORIA_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLECTORIA_SANITIZE=OFF >/dev/null
cmake --build "$build_dir" --parallel "$jobs" --target lectoria lectoria_read_aloud_bench \
    lectoria_bench_speech

runtime_dir=$(mktemp -d)
trap 'rm -rf "$runtime_dir"' EXIT
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR="$runtime_dir"

dbus-run-session --config-file=tests/session.conf -- \
    xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build_dir/bin/lectoria_read_aloud_bench" "$@"
