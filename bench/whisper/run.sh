#!/usr/bin/env bash
# Transcribes the same 60 s of speech with generated models of the real tiny and base dimensions
# through our engine (whisper_bench) and through whisper.cpp's own command-line tool, with the same
# threads and decoding settings, and prints the ratio of their decode times (ours / theirs).
# A second case is meeting audio with pauses (the same speech in 8 s turns with 8 s of quiet room
# noise between them): the tool decodes all of it, our engine the speech its detector finds.
# The tool is built on demand from the same pinned sources into its own cache folder (slow the
# first time; not part of the default bootstrap).
# usage: bench/whisper/run.sh [BUILD_DIR]          env: JOBS, RUNS (whisper-cli runs per model, default 3)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build}")
JOBS=${JOBS:-$(nproc)}; RUNS=${RUNS:-3}
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vantiro-log
TOOLS="$CACHE/whisper-tools-ggml0.29.0-whisper1.9.1"
THREADS=$(( $(nproc) < 8 ? $(nproc) : 8 ))   # the engine's: the CPUs it may use (nproc counts them too), at most 8

# 1. whisper-cli from the pinned sources (reusing the tarballs bootstrap fetched, when present)
if [ ! -x "$TOOLS/bin/whisper-cli" ]; then
  mkdir -p "$TOOLS.work"
  cp -n "$CACHE"/ggml-stack-work/*.tgz "$TOOLS.work/" 2>/dev/null || true
  echo "[bench] building whisper-cli into $TOOLS (once)"
  WORK="$TOOLS.work" WITH_TOOLS=1 bash "$ROOT/scripts/build-ggml-stack" "$TOOLS" "$JOBS"
  rm -rf "$TOOLS.work/build"
fi

# 2. our benchmark program
cmake --build "$BUILD" --target whisper_bench >/dev/null

# 3. inputs: 60 s of real speech and the two generated models
DATA="$CACHE/whisper-bench-1"; mkdir -p "$DATA"
SAMPLES="$ROOT/third_party/samples"
if [ ! -f "$DATA/speech-60s.wav" ]; then
  ffmpeg -loglevel error -y -i "$SAMPLES/en-Wikipedia-Ignore_All_Rules.wav" -i "$SAMPLES/jfk.wav" \
    -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1' -t 60 -ar 16000 -ac 1 -c:a pcm_s16le "$DATA/speech-60s.wav"
fi
if [ ! -f "$DATA/meeting-pauses.wav" ]; then
  python3 - "$DATA/speech-60s.wav" "$DATA/meeting-pauses.wav" <<'PY'
import random, struct, sys, wave
src = wave.open(sys.argv[1]); rate = src.getframerate(); speech = src.readframes(src.getnframes()); src.close()
noise = random.Random(7)  # the same room noise every time
turn = 8 * rate * 2
quiet = b"".join(struct.pack("<h", int(noise.gauss(0, 30))) for _ in range(8 * rate))  # about -60 dBFS
out = wave.open(sys.argv[2], "wb"); out.setnchannels(1); out.setsampwidth(2); out.setframerate(rate)
for at in range(0, len(speech), turn):
    out.writeframes(speech[at:at + turn]); out.writeframes(quiet)
out.close()
PY
fi
gen() { [ -f "$DATA/ggml-$1.bin" ] || S=$2 H=$3 L=$4 V=51865 E=1 python3 "$ROOT/tests/fixtures/models/whisper-random-model.py" "$DATA/ggml-$1.bin"; }
gen tiny 384 6 4
gen base 512 8 6

# Decoding settings of the engine, spelled as the tool's options.
CLI_ARGS=(-t "$THREADS" -l en -bs 2 -bo 1 -nt -ml 200 -sns -tp 0 -tpi 0.2 -et 2.4 -lpt -1.0 -nth 0.55 -nfa -ng)

# ratio <model> <audio> <label> [speech-only]
ratio() {
  local model=$1 audio=$2 label=$3 only=${4:-0}
  ours=$(WHISPER_BENCH_MODEL="$DATA/ggml-$model.bin" WHISPER_BENCH_AUDIO="$audio" WHISPER_BENCH_SPEECH_ONLY="$only" \
         "$BUILD/bin/whisper_bench" --benchmark_format=json 2>/dev/null |
         python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"])')
  best=""
  for _ in $(seq "$RUNS"); do
    # total minus load time: the decode alone, as the engine's timing measures it
    ms=$("$TOOLS/bin/whisper-cli" -m "$DATA/ggml-$model.bin" -f "$audio" "${CLI_ARGS[@]}" 2>&1 >/dev/null |
         python3 -c '
import re,sys
t=sys.stdin.read()
total=float(re.search(r"total time =\s*([0-9.]+) ms",t).group(1)); load=float(re.search(r"load time =\s*([0-9.]+) ms",t).group(1))
print(total-load)')
    best=$(python3 -c "print(min(float('$ms'), float('${best:-inf}')))")
  done
  python3 -c "
ours=float('$ours'); cli=float('$best')
print(f'$model, $label: engine {ours:.0f} ms, whisper-cli {cli:.0f} ms, ratio {ours/cli:.2f} (threads $THREADS)')"
}

for model in tiny base; do
  ratio "$model" "$DATA/speech-60s.wav" "60 s continuous speech"
  ratio "$model" "$DATA/meeting-pauses.wav" "meeting with pauses" 1
done
