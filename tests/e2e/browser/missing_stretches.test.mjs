// The meeting page says, quietly under the player, what its recording lacks as the recording's
// folder keeps it: where the audio is silence because the disk was full and where the live
// transcript has nothing. A meeting that lacks nothing shows no such note; one whose
// metadata.json cannot say what it lacks (no file, not JSON, not the recorder's shape) says so. A recording whose transcription service refuses every stretch opens with
// the note of what the transcript lacks, with the reason; one whose service is still answering
// when Stop is pressed says which stretch it is transcribing, then shows the line as it comes; one
// whose service never answers is stopped at once and names the stretch it left once the service
// has been silent for its 30 s. Screenshots in both themes at 1280×800 and 900×700.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, watchPolicyViolations, recordingMetadata, eventually } from "./harness.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
const cloud = new CloudTranscriptionFake("the quarterly budget review is on track");
let context;
const ids = {};

// A meeting folder with five minutes of audio and the given metadata.json text.
function recordingFolder(name, metadata) {
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", name);
  mkdirSync(folder, { recursive: true });
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=220:duration=300", "-c:a", "aac",
                                   "-b:a", "32k", join(folder, "audio.mp4")], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  writeFileSync(join(folder, "metadata.json"), metadata);
  return folder;
}

before(async () => {
  const missing = [
    { what: "transcript", start_seconds: 245, length_seconds: 30 },
    { what: "audio", start_seconds: 192, length_seconds: 50, reason: "disk_full" },
  ];
  // The folders before the program: the encoder runs synchronously, and a connection to the
  // program left idle meanwhile may be closed under the next call.
  const folders = {
    missing: recordingFolder("Disk ran full", recordingMetadata("Disk ran full", { missing })),
    whole: recordingFolder("Nothing lost", recordingMetadata("Nothing lost")),
    damaged: recordingFolder("Damaged metadata", "{\"missing\": [{"),
  };
  // metadata.json as no file, or of no shape the recorder writes.
  const unreadable = {
    fifo: (file) => spawnSync("mkfifo", [file]),
    folder: (file) => mkdirSync(file),
    loop: (file) => symlinkSync(file, file),
    dangling: (file) => symlinkSync(file + ".gone", file),
    empty: (file) => writeFileSync(file, ""),
    "not UTF-8": (file) => writeFileSync(file, Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d])),
    "an array": (file) => writeFileSync(file, "[1, 2]"),
    "a missing that is no list": (file) => writeFileSync(file, recordingMetadata("Odd", { missing: "none" })),
  };
  for (const [kind, make] of Object.entries(unreadable)) {
    const folder = recordingFolder("Metadata " + kind, "{}");
    rmSync(join(folder, "metadata.json"));
    make(join(folder, "metadata.json"));
    folders["metadata " + kind] = folder;
  }
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  cloud.useIn(app);
  ids.missing = await saveMeeting(app, "Disk ran full", segments(LINES, 100), folders.missing);
  ids.whole = await saveMeeting(app, "Nothing lost", segments(LINES, 100), folders.whole);
  ids.damaged = await saveMeeting(app, "Damaged metadata", segments(LINES, 100), folders.damaged);
  ids.noFolder = await saveMeeting(app, "No folder", segments(LINES));
  for (const kind of Object.keys(folders).filter((k) => k.startsWith("metadata ")))
    ids[kind] = await saveMeeting(app, kind, segments(LINES, 100), folders[kind]);
  context = await launchBrowser(app);
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
  await cloud.stop();
});

const urlOf = (id) => app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;

test("the meeting page says which stretches have no audio and which no transcript", async () => {
  const { page, errors } = await openPage(context, urlOf(ids.missing));
  const note = page.getByRole("list", { name: "Missing from this recording" });
  await note.waitFor();
  await eventually(async () => assert.deepEqual(await note.getByRole("listitem").allTextContents(),
                                                ["3:12\u20134:02 has no audio: the disk was full", "No transcript for 4:05\u20134:35"]));
  // Beside the player, calm: neither an alert nor an error notice.
  await page.locator("audio").waitFor({ state: "attached" });
  await eventually(async () => assert.equal(await page.locator(".meeting-head .missing-stretches").count(), 1));
  await eventually(async () => assert.equal(await page.getByRole("alert").count(), 0));
  await screenshots(page, "missing-stretches");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a meeting whose metadata.json cannot say what it lacks says so", async () => {
  const expected = {
    damaged: "metadata.json is not JSON",
    "metadata fifo": "metadata.json is a pipe, not a file",
    "metadata folder": "metadata.json is a folder, not a file",
    "metadata loop": "metadata.json is a link that leads round in a loop",
    "metadata dangling": "metadata.json is a link to nothing",
    "metadata empty": "metadata.json is empty",
    "metadata not UTF-8": "metadata.json is not UTF-8 text",
    "metadata an array": "metadata.json does not hold a JSON object",
    "metadata a missing that is no list": "the \"missing\" of metadata.json is not a list",
  };
  for (const [kind, why] of Object.entries(expected)) {
    const answer = await app.call("get_meeting_missing_stretches", { meetingId: ids[kind] });
    assert.deepEqual(answer.body, [{ what: "metadata", start_seconds: 0, length_seconds: 0, reason: why }], kind);
  }
  for (const kind of ["damaged", "metadata fifo"]) {
    const { page, errors } = await openPage(context, urlOf(ids[kind]));
    const note = page.getByRole("list", { name: "Missing from this recording" });
    await note.waitFor();
    await eventually(async () => assert.deepEqual(await note.getByRole("listitem").allTextContents(),
                                                  ["What this recording lacks is not known: " + expected[kind]]));
    if (kind === "damaged") await screenshots(page, "missing-stretches-unreadable");
    // A folder whose metadata.json cannot be read cannot be told from another program's: its
    // recording is not played.
    assert.deepEqual(errors.filter((e) => !/status of 403/.test(e)), [], kind);
    await page.close();
  }
});

test("a meeting that lacks nothing, or has no folder, has no note", async () => {
  for (const id of [ids.whole, ids.noFolder]) {
    await eventually(async () =>
      assert.deepEqual((await app.call("get_meeting_missing_stretches", { meetingId: id })).body, [], id));
    const { page, errors } = await openPage(context, urlOf(id));
    await page.getByRole("list", { name: "Transcript" }).waitFor();
    await page.waitForLoadState("networkidle");
    await eventually(async () =>
      assert.equal(await page.getByRole("list", { name: "Missing from this recording" }).count(), 0, id));
    assert.deepEqual(errors, []);
    await page.close();
  }
  const unknown = await app.call("get_meeting_missing_stretches", { meetingId: "no-such-meeting" });
  assert.notEqual(unknown.status, 200);
  assert.match(JSON.stringify(unknown.body), /Meeting not found: no-such-meeting/);
});

// Records jfk.wav from the test microphone on the main page, then presses Stop once the service
// has been asked; answers the page, on the stored meeting's page, and how long Stop took.
async function recordUntilAsked(label, whileRecording = async () => {}) {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  const asked = () => cloud.requests.filter((r) => r.path === "/v1/audio/transcriptions").length;
  const before = asked();
  const { page, errors } = await openPage(context, app.bridge.info.url);
  const microphone = page.getByRole("combobox", { name: "Microphone" });
  await microphone.locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" });
  await microphone.selectOption({ label: "VirtualMic" });
  await page.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("timer", { name: "Elapsed time" }).filter({ hasText: /^0:0[1-9]$/ }).waitFor({ timeout: 30000 });
  const plays = Number(process.env.VL_RECORDING_PLAYS ?? 1);
  for (let i = 0; i < plays; i++) {
    const player = spawn("paplay", ["-d", "mic_feed", join(process.env.VL_SAMPLES, "jfk.wav")], { stdio: "ignore" });
    await new Promise((resolve, reject) => {
      player.once("error", reject);
      player.once("exit", (code) => (code === 0 ? resolve() : reject(new Error("paplay exited with " + code))));
    });
  }
  await eventually(() => assert.ok(asked() > before, label + ": the service was asked"));
  await whileRecording(page);
  const pressed = Date.now();
  await page.getByRole("button", { name: "Stop recording" }).click();
  await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
  return { page, errors, stopMs: Date.now() - pressed };
}

test("a recording whose transcription service refuses its speech opens with what the transcript lacks", async () => {
  // The service answers every stretch with 401: the live transcript loses each one.
  cloud.key = "sk-another-key";
  const { page, errors } = await recordUntilAsked("refused", async (recorder) => {
    // From the first refusal the live pane says, as a problem, that nothing is being transcribed.
    const problem = recorder.getByRole("region", { name: "Live transcript" }).getByRole("alert", { name: "Transcription problem" });
    await problem.filter({ hasText: "No lines are being transcribed: The transcription service refused the API key." }).waitFor();
    assert.equal(await recorder.getByText("Listening\u2026 lines appear here as they are transcribed.").count(), 0);
    await problem.getByText("Details").click();
    await eventually(async () => assert.doesNotMatch(await problem.locator("pre").textContent(), /sk-[a-z]/));
    await screenshots(recorder, "recording-every-stretch-refused");
  });
  try {
    const note = page.getByRole("list", { name: "Missing from this recording" });
    await note.waitFor({ timeout: 30000 });
    // No line came: the note names the whole recording, from its start to its end.
    await eventually(async () => {
      const items = await note.getByRole("listitem").allTextContents();
      assert.equal(items.length, 1, items.join(" | "));
      const [, minutes, seconds] =
        /^No transcript for 0:00\u2013(\d+):(\d\d): the transcription service refused the key$/.exec(items[0]) ?? [];
      assert.ok(minutes !== undefined, items[0]);
      assert.ok(Number(minutes) * 60 + Number(seconds) >= 11, "to the end of the recording: " + items[0]);
    });
    await screenshots(page, "missing-transcript-after-recording");
    assert.deepEqual(errors.filter((e) => !/401/.test(e)), []);
  } finally {
    cloud.key = null;
    await page.close();
  }
});

test("a meeting stopped while its service still transcribes says so, then shows the line when it comes", async () => {
  // Each answer takes 15 s: the one under way when Stop is pressed comes after the page opens.
  cloud.delayMs = 15000;
  const { page, errors, stopMs } = await recordUntilAsked("slow");
  try {
    console.log("Stop answered after " + stopMs + " ms with a service answering in 15 s");
    const late = page.getByRole("status", { name: "Transcription under way" });
    await late.waitFor({ timeout: 30000 });
    assert.match(await late.textContent(), /^Transcribing the last \d+:\d\d\u2013\d+:\d\d\u2026$/);
    await screenshots(page, "late-transcript-under-way");
    // The line comes without a reload, and the note goes.
    const lines = page.getByRole("list", { name: "Transcript" });
    await eventually(async () => assert.ok((await lines.getByText("the quarterly budget review is on track").count()) > 0), 60000);
    await eventually(async () => assert.equal(await late.count(), 0), 60000);
    await eventually(async () => assert.equal(await page.getByRole("list", { name: "Missing from this recording" }).count(), 0));
    await screenshots(page, "late-transcript-answered");
    assert.deepEqual(errors, []);
  } finally {
    cloud.delayMs = 0;
    await page.close();
  }
});

test("Stop does not wait for a transcription service that never answers, and says what it still waits for", async () => {
  // Each request is taken and held. A speech server sends nothing until its whole answer is
  // written, so the program waits minutes for it; its giving up is tested without a browser.
  cloud.hang = true;
  const { page, errors, stopMs } = await recordUntilAsked("hung");
  try {
    console.log("Stop answered after " + stopMs + " ms with a hung transcription service");
    // Only catches a Stop that waits on the service; it answers in seconds.
    assert.ok(stopMs < 60000, "Stop took " + stopMs + " ms");
    const late = page.getByRole("status", { name: "Transcription under way" });
    await late.waitFor({ timeout: 90000 });
    assert.match(await late.textContent(), /^Transcribing the last \d+:\d\d\u2013\d+:\d\d\u2026$/);
    // The meeting is stored with its audio.
    await page.locator("audio").waitFor({ state: "attached" });
    await screenshots(page, "missing-transcript-no-answer");
    assert.deepEqual(errors, []);
  } finally {
    cloud.hang = false;
    await page.close();
  }
});
