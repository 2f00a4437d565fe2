#!/usr/bin/env bash
# Records one meeting of PHRASES spoken phrases (14 s each, default 5) through the real program on
# a headless test sound server of its own, and prints the delay from the end of each spoken
# segment to its transcript-update event and the program's CPU and memory while recording.
# usage: bench/recording/run.sh [PHRASES] [BUILD_DIR]   env: BENCH_VERBOSE=1 lists every update,
#        BENCH_LOG=FILE keeps the program's log
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${2:-$ROOT/build}")
cmake --build "$BUILD" --target recording_bench >/dev/null
export PULSE_DIR="$BUILD/pulse-bench"
sh "$ROOT/tests/fixtures/pulse/start.sh" >/dev/null
trap 'sh "$ROOT/tests/fixtures/pulse/stop.sh" >/dev/null 2>&1 || true' EXIT
export PULSE_SERVER="unix:$PULSE_DIR/native" PULSE_COOKIE="$PULSE_DIR/cookie"
export VL_SOURCE_DIR="$ROOT" VL_THIRD_PARTY="$ROOT/third_party" VL_BINARY_DIR="$BUILD"
"$BUILD/bin/recording_bench" "${1:-5}"
