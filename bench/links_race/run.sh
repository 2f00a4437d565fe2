#!/usr/bin/env bash
# Runs the link races (10,000 attempts each; recovery runs ffmpeg each time, so it takes longest).
# Usage: bench/links_race/run.sh [build folder] [attempts] [recovery attempts, a tenth by default]
set -euo pipefail
BUILD=${1:-build-release}
exec "$BUILD/bin/links_race_bench" "${2:-10000}" ${3:+"$3"}
