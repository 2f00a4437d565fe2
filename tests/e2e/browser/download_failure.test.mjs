// The plain words the first launch and the settings show for a failed model download, for the
// texts the Whisper and Parakeet downloads really fail with: what happened, never the server's
// or the library's own words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { runInNewContext } from "node:vm";
import { bundleModule } from "./harness.mjs";

const words = runInNewContext((await bundleModule((frontend) => ({
  entryPoints: [join(frontend, "src", "settings", "download_failure.ts")], globalName: "failure",
}))) + ";failure", {});

const UNREACHABLE = "The download server could not be reached. Check the internet connection.";
const DROPPED = "The download stopped before it was complete: the connection dropped or became too slow.";
const parakeet = (last) => "Download failed for Parakeet Pro - all download servers failed (tried 2 servers). Last error: " + last +
                           ". This may be a server issue; please try again later.";

test("each way a download fails is told in plain words", () => {
  const cases = [
    ["Download failed with status: 404 Not Found", "The download server did not hand out the model (error 404)."],
    ["Download failed with status: 503 Service Unavailable", "The download server had a problem of its own (error 503)."],
    ["Failed to start download: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", UNREACHABLE],
    ["Failed to start download: Connection timed out after 30 s", UNREACHABLE],
    ["Failed to start download: Could not resolve host: models.example", UNREACHABLE],
    ["Failed to read chunk: No data received for 60 s", DROPPED],
    ["Failed to write chunk to file: No space left on device",
     "The model could not be saved on this computer. Check that the disk has room."],
    ["Failed to create models directory: Permission denied",
     "The model could not be saved on this computer. Check that the disk has room."],
    [parakeet("HTTP 404 Not Found"), "The download server did not hand out the model (error 404)."],
    [parakeet("HTTP 502 Bad Gateway"), "The download server had a problem of its own (error 502)."],
    [parakeet("Connection failed: TLS error: SSL certificate problem"), UNREACHABLE],
    [parakeet("Connection failed: Connection timed out after 30 s"), UNREACHABLE],
    [parakeet("Stream stalled - no data for 60 seconds"), DROPPED],
    [parakeet("Stream error: Recv failure: Connection reset by peer"), DROPPED],
    ["Downloaded model files failed validation: encoder-model.int8.onnx is too small",
     "The downloaded files were incomplete or damaged."],
    ["Download already in progress for model: base", "This model is already being downloaded."],
    ["Failed to download model: Downloaded model file is incomplete: 14 of about 74 MB",
     "The download was incomplete (14 of 74 MB). Try again."],
    ["Something nobody foresaw", "The download did not finish."],
  ];
  for (const [error, expected] of cases) assert.equal(words.downloadFailureWords(error), expected, error);
  assert.equal(words.isCancelled("Download cancelled by user"), true);
  assert.equal(words.isCancelled(parakeet("HTTP 404 Not Found")), false);
});
