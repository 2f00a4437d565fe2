#!/usr/bin/env bash
# Generation speed of the built-in model runner (llama-helper) against llama.cpp's own llama-bench on
# the same generated model (the counting llama model: 8 layers, 1024 wide, half precision), the same
# threads and the same context, as a ratio of times per generated token (goal: at most 1.05), and the
# runner's start-to-first-token time. builtin_runner_bench measures the runner (and its older
# reference, a direct libllama decode loop in the same process); llama-bench runs apart.
#
# llama-bench is run with the runner's settings spelled as its options:
#   -t THREADS     the runner's own choice when the application leaves it alone: all logical
#                  processors up to 4, else half of them, at most 8 (LLAMA_HELPER_THREADS for both)
#   -p 0 -n TOKENS a generation test only; its time covers TOKENS single-token decodes, the runner's
#                  TOKENS - 1 (its last token is not evaluated), so both are compared per token
#   -d PROMPT      llama-bench sizes its context as prompt + generation + depth, padded to 256 cells,
#                  and attends only over the cells in use (padded to 256) whatever the context size;
#                  so the runner's window of CONTEXT tokens costs the same as llama-bench's as long as
#                  both generate after the same number of tokens: the depth is the runner's prompt
#   -b 512 -ub 512 the runner's batch sizes (llama-bench defaults to -b 2048; only the untimed
#                  depth fill uses them)
#   -ngl 0         the runner keeps every layer on the CPU (a CPU-only build has nothing to offload)
#   -fa auto       the library's default, which the runner keeps; both resolve it alike
#   nice -n 10     the runner lowers its own priority to 10
# Both use memory-mapped loading and f16 KV caches (the library's defaults). llama-bench uses its
# own polling thread pool, the runner the library's default one: that is part of what is compared.
# llama-bench is built on demand from the same pinned sources into the tools cache folder that
# bench/whisper/run.sh uses (slow the first time; not part of the default bootstrap).
# usage: bench/builtin_runner/run.sh [BUILD_DIR]   (default build-release, configured Release if new)
#        env: JOBS, RUNS (default 5), TOKENS (default 128), CONTEXT (default 4096), THREADS
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build-release}")
JOBS=${JOBS:-$(nproc)}; RUNS=${RUNS:-5}; TOKENS=${TOKENS:-128}; CONTEXT=${CONTEXT:-4096}
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vantiro-log
TOOLS="$CACHE/whisper-tools-ggml0.29.0-whisper1.9.1"   # WITH_TOOLS builds llama.cpp's tools there too
CORES=$(nproc)
THREADS=${THREADS:-$(( CORES <= 4 ? CORES : (CORES / 2 < 8 ? CORES / 2 : 8) ))}

# 1. llama-bench from the pinned sources (reusing the tarballs bootstrap fetched, when present)
if [ ! -x "$TOOLS/bin/llama-bench" ]; then
  mkdir -p "$TOOLS.work"
  cp -n "$CACHE"/ggml-stack-work/*.tgz "$TOOLS.work/" 2>/dev/null || true
  echo "[bench] building llama-bench and whisper-cli into $TOOLS (once)"
  WORK="$TOOLS.work" WITH_TOOLS=1 bash "$ROOT/scripts/build-ggml-stack" "$TOOLS" "$JOBS"
  rm -rf "$TOOLS.work/build"
fi

# 2. our benchmark program and the model writer, in a Release build
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$BUILD.configure.log" 2>&1 ||
    { cat "$BUILD.configure.log"; exit 1; }
fi
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[ "$type" = Release ] || echo "[bench] warning: $BUILD is a '$type' build, not Release"
cmake --build "$BUILD" -j "$JOBS" --target builtin_runner_bench vl_tiny_gguf_writer >/dev/null

# 3. the generated model, written once
DATA="$CACHE/builtin-runner-bench-1"; mkdir -p "$DATA"
MODEL="$DATA/counting-8x1024-f16-ctx$CONTEXT.gguf"
[ -f "$MODEL" ] || "$BUILD/bin/vl_tiny_gguf_writer" "$MODEL" --embedding 1024 --layers 8 --heads 16 \
  --feed-forward 2816 --context "$CONTEXT" --f16

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "[bench] threads $THREADS, context $CONTEXT, $TOKENS tokens, $RUNS runs, load average $(load)"

# 4. the runner (and the direct decode loop), then llama-bench after the runner's prompt
OURS=$("$BUILD/bin/builtin_runner_bench" --json --model "$MODEL" --threads "$THREADS" --tokens "$TOKENS" \
       --runs "$RUNS" --context "$CONTEXT")
PROMPT=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["prompt_tokens"])' "$OURS")
THEIRS=$(nice -n 10 "$TOOLS/bin/llama-bench" -m "$MODEL" -t "$THREADS" -p 0 -n "$TOKENS" -d "$PROMPT" -r "$RUNS" \
         -ngl 0 -fa auto -b 512 -ub 512 -o json 2>"$DATA/llama-bench.log") ||
  { cat "$DATA/llama-bench.log"; exit 1; }

python3 - "$OURS" "$THEIRS" "$(load)" <<'PY'
import json, statistics, sys
ours = json.loads(sys.argv[1]); runs = json.loads(sys.argv[2])
lb = next(r for r in runs if r["n_prompt"] == 0 and r["n_gen"] > 0)
lb_tok = statistics.median(lb["samples_ns"]) / 1e6 / lb["n_gen"]          # ms per token
run_tok = ours["runner_generate_ms"] / ours["decodes"]
loop_tok = ours["reference_decode_ms"] / ours["decodes"]
fa = {-1: "auto", 0: "off", 1: "on"}.get(lb.get("flash_attn"), lb.get("flash_attn"))
print(f"llama-bench generation : {1000 / lb_tok:8.1f} tokens/s  ({lb_tok:.3f} ms per token; avg_ts {lb['avg_ts']:.1f}, "
      f"depth {lb['n_depth']}, flash attention {fa}, threads {lb['n_threads']})")
print(f"runner generation      : {1000 / run_tok:8.1f} tokens/s  ({run_tok:.3f} ms per token)   "
      f"ratio of times to llama-bench {run_tok / lb_tok:.3f} (goal <= 1.05)")
print(f"direct decode loop     : {1000 / loop_tok:8.1f} tokens/s  ({loop_tok:.3f} ms per token)   "
      f"runner's ratio of times to it {run_tok / loop_tok:.3f}")
print(f"runner whole exchange  : {ours['runner_exchange_ms']:8.1f} ms  vs direct loop prompt + generation "
      f"{ours['reference_prompt_and_decode_ms']:.1f} ms   ratio {ours['runner_exchange_ms'] / ours['reference_prompt_and_decode_ms']:.3f}")
print(f"runner start to first token (process start, model load, prompt of {ours['prompt_tokens']} tokens): "
      f"{ours['runner_first_token_ms']:.1f} ms (median of {ours['runs']})")
print(f"load average at the end: {sys.argv[3]}")
PY
