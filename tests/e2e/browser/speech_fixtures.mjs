// Model files for the download tests: a loadable random-weight Whisper model as large as the
// catalogue's smallest one, and the file table of the Parakeet model onboarding offers.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

export const WHISPER_MODEL = "tiny-q5_1";
export const PARAKEET_MODEL = "daduz-irarav-pro-int8";

// Its exact file sizes: the download counts a file complete only at its full size.
const PARAKEET_FILES = {
  "encoder-model.int8.onnx": 955_592,
  "encoder-model.int8.onnx.data": 745_971_712,
  "decoder_joint-model.int8.onnx": 8_586,
  "decoder_joint-model.int8.onnx.data": 53_817_344,
  "nemo128.onnx": 139_764,
  "vocab.txt": 93_939,
};

// A width of 160 gives 36 MiB, above the 27 MiB the catalogue asks of tiny-q5_1.
export function whisperModelBytes(folder) {
  const out = join(folder, "ggml-" + WHISPER_MODEL + ".bin");
  const script = join(process.env.VL_FRONTEND, "..", "tests", "fixtures", "models", "whisper-random-model.py");
  const run = spawnSync("python3", [script, out], { env: { ...process.env, S: "160", V: "51865", E: "1" }, encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return readFileSync(out);
}

// Serves the Parakeet model's files, all but those named in `without`.
export function putParakeetModel(server, without = []) {
  for (const [name, size] of Object.entries(PARAKEET_FILES)) {
    if (without.includes(name)) server.remove(name);
    else server.put(name, size);
  }
}

// Serves the Parakeet model's files; the large weights file stops after `holdAt` bytes. Resolves
// once its download has come that far.
export const PARAKEET_HELD_FILE = "encoder-model.int8.onnx.data";
export function serveParakeetModel(server, holdAt) {
  putParakeetModel(server);
  return server.hold(PARAKEET_HELD_FILE, holdAt);
}

// Where the program downloads its models from, for a RunningApp's environment.
export function modelServerEnv(server) {
  return { VANTIRO_WHISPER_MODEL_URL: server.base, VANTIRO_PARAKEET_MIRROR_URL: server.base, VANTIRO_PARAKEET_HUB_URL: server.base };
}
