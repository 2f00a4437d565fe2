// Imports a recording of three spoken stretches through a loopback speech server that holds every
// answer HOLD_S seconds before sending anything, then (with AGAIN=1) transcribes it again, and
// prints the lines stored, the stretches marked missing and each request's timing.
// usage: VL_BINARY=... VL_SAMPLES=... HOLD_S=35 [AGAIN=1] node bench/slow_speech/slow_speech_bench.mjs
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { CloudTranscriptionFake } from "../../tests/e2e/browser/cloud_fake.mjs";
import { RunningApp } from "../../tests/e2e/browser/harness.mjs";

const holdS = Number(process.env.HOLD_S ?? 35);
const cloud = new CloudTranscriptionFake("ask not what your country can do for you");
cloud.delayMs = holdS * 1000;
const app = new RunningApp();
const t0 = Date.now();
const at = () => ((Date.now() - t0) / 1000).toFixed(2);
const requests = [];

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(cmd + ": " + r.stderr);
}

async function until(command) {
  const began = Date.now();
  while ((await app.call(command)).body === true) await sleep(500);
  return ((Date.now() - began) / 1000).toFixed(1) + " s";
}

function stored(meetingId) {
  const lines = app.sql(`SELECT printf('%.2f-%.2f %s', audio_start_time, audio_end_time, transcript) FROM transcripts ` +
                        `WHERE meeting_id = '${meetingId}' ORDER BY audio_start_time`).trim();
  const folder = app.sql(`SELECT folder_path FROM meetings WHERE id = '${meetingId}'`).trim();
  const meta = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8"));
  return { lines: lines === "" ? [] : lines.split("\n"), missing: meta.missing ?? [], status: meta.status };
}

function report(label, took, result) {
  console.log(`\n== ${label} with a ${holdS} s server: took ${took}`);
  console.log(`lines kept: ${result.lines.length}`);
  for (const l of result.lines) console.log("  " + l);
  console.log(`missing: ${result.missing.length} ${JSON.stringify(result.missing)}`);
  console.log(`metadata status: ${result.status}`);
  console.log(`requests (${requests.length}):`);
  for (const r of requests) console.log(`  sent ${r.sent} ended ${r.ended ?? "-"} ${r.how ?? "open"}`);
  requests.length = 0;
}

try {
  await cloud.start();
  cloud.server.on("request", (req, res) => {
    const r = { sent: at() };
    requests.push(r);
    res.on("finish", () => { r.ended ??= at(); r.how ??= "answered " + res.statusCode; });
    res.on("close", () => { r.ended ??= at(); r.how ??= "closed by the program"; });
  });
  await app.start();
  await app.initializeDatabase();
  cloud.useIn(app);
  const files = app.folder("files");
  const wav = join(files, "three.wav");
  run("sox", [join(process.env.VL_SAMPLES, "jfk.wav"), "-r", "16000", "-c", "1", wav, "pad", "0", "4", "repeat", "2"]);
  // The file is picked as the page picks it, which lets the import read it.
  const picked = await app.call("validate_audio_file_command", { path: wav });
  if (picked.status !== 200) throw new Error(JSON.stringify(picked.body));
  const started = await app.call("start_import_audio_command", { sourcePath: wav, title: "Three", language: null,
                                                                 model: "whisper-1", provider: "customEndpoint" });
  if (started.status !== 200) throw new Error(JSON.stringify(started.body));
  await sleep(1000);
  const took = await until("is_import_in_progress_command");
  const meetings = (await app.call("api_get_meetings")).body;
  const meeting = meetings.find((m) => m.title === "Three");
  if (!meeting) throw new Error("no meeting kept:\n" + app.log.split("\n").filter((l) => /import|segment|stall|time/i.test(l)).join("\n"));
  report("import", took, stored(meeting.id));
  if (process.env.AGAIN === "1") {
    const again = await app.call("start_retranscription_command", { meetingId: meeting.id, language: null,
                                                                    model: "whisper-1", provider: "customEndpoint" });
    if (again.status !== 200) throw new Error(JSON.stringify(again.body));
    await sleep(1000);
    const tookAgain = await until("is_retranscription_in_progress_command");
    report("Transcribe again", tookAgain, stored(meeting.id));
  }
  console.log("\n-- program log lines about pieces:");
  console.log(app.log.split("\n").filter((l) => /segment|stall|timed out|gave up|missing|speech/i.test(l)).slice(0, 40).join("\n"));
} finally {
  await app.stop();
  await cloud.stop();
}
