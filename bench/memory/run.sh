#!/usr/bin/env bash
# Imports the same 60 s of speech IMPORTS times (default 10) into one running program with the
# local Whisper engine and a generated model of the tiny dimensions, and prints the program's
# resident memory before each import and each import's own peak.
# usage: bench/memory/run.sh [IMPORTS] [BUILD_DIR] [SECONDS]   (pin it: taskset -c 0,1 bench/memory/run.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${2:-$ROOT/build}")
SECONDS_OF_SPEECH=${3:-60}
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vantiro-log
DATA="$CACHE/memory-bench-1"; mkdir -p "$DATA"
cmake --build "$BUILD" --target memory_bench >/dev/null
[ -f "$DATA/ggml-tiny.bin" ] ||
  S=384 H=6 L=4 V=51865 E=1 python3 "$ROOT/tests/fixtures/models/whisper-random-model.py" "$DATA/ggml-tiny.bin"
AUDIO="$DATA/speech-$SECONDS_OF_SPEECH.wav"
[ -f "$AUDIO" ] ||
  ffmpeg -nostdin -v error -y -stream_loop -1 -i "$ROOT/third_party/samples/en-Wikipedia-Ignore_All_Rules.wav" \
    -t "$SECONDS_OF_SPEECH" -ar 16000 -ac 1 -c:a pcm_s16le "$AUDIO"
export VL_SOURCE_DIR="$ROOT" VL_THIRD_PARTY="$ROOT/third_party" VL_BINARY_DIR="$BUILD"
"$BUILD/bin/memory_bench" "$DATA/ggml-tiny.bin" "$AUDIO" "${1:-10}"
