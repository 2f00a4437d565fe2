#!/usr/bin/env bash
# Plays PHRASES spoken phrases (default 200; about 3.2 s of real time each) into the virtual
# microphone of a headless test sound server of its own, through capture and the pipeline, and
# prints the share of phrases that reach a speech segment and the share of segments holding no
# phrase, beside Silero alone on the same phrases before capture.
# usage: bench/speech_recall/run.sh [PHRASES] [BUILD_DIR]   env: BENCH_VERBOSE=1 lists every miss
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${2:-$ROOT/build-rel}")
cmake --build "$BUILD" --target speech_recall_bench >/dev/null
export PULSE_DIR="$BUILD/pulse-recall"
sh "$ROOT/tests/fixtures/pulse/start.sh" >/dev/null
trap 'sh "$ROOT/tests/fixtures/pulse/stop.sh" >/dev/null 2>&1 || true' EXIT
export PULSE_SERVER="unix:$PULSE_DIR/native" PULSE_COOKIE="$PULSE_DIR/cookie"
export VL_THIRD_PARTY="$ROOT/third_party" VL_BINARY_DIR="$BUILD"
"$BUILD/bin/speech_recall_bench" "${1:-200}"
