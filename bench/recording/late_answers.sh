#!/usr/bin/env bash
# Stop against a slow (8 s and 25 s an answer), a hung and a closed-down transcription service,
# RUNS times each (default 5), through the recording end-to-end tests on a test sound server of
# their own; prints each run's Stop time, the lines kept and when the last stretch settled.
# usage: bench/recording/late_answers.sh [RUNS] [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${2:-$ROOT/build}")
cmake --build "$BUILD" --target recording_e2e_tests >/dev/null
export PULSE_DIR="$BUILD/pulse-bench"
sh "$ROOT/tests/fixtures/pulse/start.sh" >/dev/null
trap 'sh "$ROOT/tests/fixtures/pulse/stop.sh" >/dev/null 2>&1 || true' EXIT
export PULSE_SERVER="unix:$PULSE_DIR/native" PULSE_COOKIE="$PULSE_DIR/cookie" VL_PULSE_DIR="$PULSE_DIR"
export VL_SOURCE_DIR="$ROOT" VL_THIRD_PARTY="$ROOT/third_party" VL_BINARY_DIR="$BUILD"
for _ in $(seq "${1:-5}"); do
  "$BUILD/bin/recording_e2e_tests" --gtest_filter='LateAnswers.*:ClosedWithAnswersOutstanding.*' |
    grep -E '^\[ late|^\[  FAILED  \] [A-Za-z]' || true
done
