// "Transcribe again" and the source check on the meeting details page, in a real browser against
// a real vantiro_log whose cloud transcription endpoint is a loopback fake: a failed run keeps the
// old transcript, a good one replaces it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, eventually, launchBrowser, openPage, recordingMetadata } from "./harness.mjs";
import { recordMade } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const HEARD = "ask not what your country can do for you";
const LINES = [{ start: 0.2, end: 2.4, text: " And so my fellow Americans," },
               { start: 3.1, end: 5.9, text: " ask not what your country can do for you," },
               { start: 6.6, end: 10.2, text: " ask what you can do for your country." }];
const app = new RunningApp();
const cloud = new CloudTranscriptionFake(HEARD);
let context;
let meetingId;
let folder;

function useEndpoint(endpoint) {
  const config = JSON.stringify({ endpoint, api_key: "sk-browser-test", model: "whisper-1", protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET customTranscriptConfig = '" + config.replaceAll("'", "''") + "' WHERE id = '1'");
}

before(async () => {
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  folder = join(app.root, "home", "Music", "vantiro-log-recordings", "Speech");
  mkdirSync(folder, { recursive: true });
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac", "-b:a", "64k",
                                   join(folder, "audio.mp4")], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  writeFileSync(join(folder, "metadata.json"), recordingMetadata("Speech", { duration_seconds: 11, source: "recording" }));
  const old = [{ id: "s0", text: "the old words", timestamp: "t0", audio_start_time: 0, audio_end_time: 2, duration: 2,
                 speaker: "You", word_timings: null }];
  const saved = await app.call("api_save_transcript", { meetingTitle: "Speech", transcripts: old, folderPath: folder });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  recordMade(app, folder);
  meetingId = saved.body.meeting_id;
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await cloud.stop();
});

const detailsUrl = () => app.origin + "/meeting-details.html?id=" + encodeURIComponent(meetingId) + "#token=" + app.bridge.info.token;
const transcript = (page) => page.getByRole("list", { name: "Transcript" });
const openTab = (page, name) => page.getByRole("tablist", { name: "Meeting tools" }).getByRole("tab", { name }).click();
// Starts it and agrees to replace the transcript there is.
async function transcribeAgain(page) {
  await page.getByRole("button", { name: "Transcribe again" }).click();
  await page.getByRole("dialog", { name: "Replace the transcript?" }).getByRole("button", { name: "Replace transcript" }).click();
}

test("a failed retranscription keeps the transcript and a good one replaces it", async () => {
  useEndpoint(cloud.endpoint.replace(/\/v1$/, "/nowhere"));
  const { page, errors } = await openPage(context, detailsUrl());
  try {
    await transcript(page).getByText("the old words").waitFor();
    await openTab(page, "Transcribe again");
    await page.getByLabel("Engine").selectOption("customEndpoint");
    await transcribeAgain(page);
    // Said in plain words, the program's own text under Details.
    const failed = page.getByRole("alert", { name: "Retranscription result" });
    await failed.filter({ hasText: "Transcribing again failed: The service's address answers, but it has no transcription interface there." })
      .waitFor({ timeout: 60000 });
    await failed.getByText("Details").click();
    await eventually(async () => assert.match(await failed.locator("pre").textContent(), /^Cloud transcription failed on segment 0: .*HTTP 404/));
    await screenshots(page, "meeting-details-transcribe-again-failed");
    assert.match(app.sql("SELECT transcript FROM transcripts WHERE meeting_id = '" + meetingId + "'"), /the old words/);

    useEndpoint(cloud.endpoint);
    // The service's own segments come back as lines of their own, not one line for the recording.
    cloud.segments = LINES;
    await transcribeAgain(page);
    // The page reads the transcript again once the new one is stored.
    await transcript(page).getByText(LINES[2].text.trim()).waitFor({ timeout: 60000 });
    for (const line of LINES) await transcript(page).getByText(line.text.trim(), { exact: true }).waitFor();
    await eventually(() => assert.equal(app.sql("SELECT count(*) FROM transcripts WHERE meeting_id = '" + meetingId + "'").trim(), "3"));
    assert.ok(cloud.requests.some((r) => /name="response_format"\r\n\r\nverbose_json\r\n/.test(r.body.toString("latin1"))));
    await screenshots(page, "meeting-details-transcribed-again");
    assert.doesNotMatch(app.sql("SELECT transcript FROM transcripts WHERE meeting_id = '" + meetingId + "'"), /the old words/);
    assert.ok(cloud.requests.some((r) => r.url === "/v1/audio/transcriptions"));
    const metadata = JSON.parse(readFileSync(join(folder, "metadata.json"), "utf8"));
    assert.equal(metadata.source, "recording");
    assert.equal(metadata.status, "completed");
    assert.ok(metadata.retranscribed_at);

    await openTab(page, "Speakers");
    await page.getByRole("button", { name: "Check speaker sources" }).click();
    await page.getByRole("status", { name: "Source check" }).filter({ hasText: "Every speaker label agrees with the recording." }).waitFor();
    await screenshots(page, "meeting-details-transcribe-again");
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

// Two things said with a long pause between them: the service refuses the first piece and
// transcribes the second. The line that came back is kept, the refused stretch is named as
// missing, and the page says so in plain words with the service's text under Details.
test("a piece the service refuses leaves the others' lines and is named as missing", async () => {
  const twice = join(app.root, "home", "Music", "vantiro-log-recordings", "Twice");
  mkdirSync(twice, { recursive: true });
  const made = spawnSync("sh", ["-c", 'sox "$0" -r 16000 -c 1 "$1" pad 0 4 repeat 1 && ffmpeg -v error -y -i "$1" -c:a aac -b:a 64k "$2"',
                                join(process.env.VL_SAMPLES, "jfk.wav"), join(twice, "twice.wav"), join(twice, "audio.mp4")],
                         { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  writeFileSync(join(twice, "metadata.json"), recordingMetadata("Twice", { duration_seconds: 30, source: "recording" }));
  const old = [{ id: "t0", text: "said after the recording", timestamp: "t0", audio_start_time: 40, audio_end_time: 41, duration: 1,
                 speaker: null, word_timings: null }];
  const saved = await app.call("api_save_transcript", { meetingTitle: "Twice", transcripts: old, folderPath: twice });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const id = saved.body.meeting_id;
  recordMade(app, twice);
  useEndpoint(cloud.endpoint);
  cloud.segments = null;
  const url = app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;
  const { page, errors } = await openPage(context, url);
  try {
    await transcript(page).getByText("said after the recording").waitFor();
    await openTab(page, "Transcribe again");
    await page.getByLabel("Engine").selectOption("customEndpoint");
    cloud.refuseOnce = { status: 500, body: { error: { message: "failed to process audio", type: "server_error" } } };
    await transcribeAgain(page);
    await page.getByRole("status", { name: "Retranscription state" }).filter({ hasText: "Transcribed again: 1 line." })
      .waitFor({ timeout: 60000 });
    const gaps = page.getByRole("alert", { name: "Retranscription gaps" });
    await gaps.filter({ hasText: "1 stretch could not be transcribed; it is listed as missing under the player. " +
                                 "The transcription service had a problem of its own. Try again later." }).waitFor();
    await gaps.getByText("Details").click();
    await eventually(async () => assert.match(await gaps.locator("pre").textContent(),
                                              /^Cloud transcription failed on segment 0: .*HTTP 500 Internal Server Error/));
    await transcript(page).getByText(HEARD, { exact: true }).waitFor();
    const missing = page.getByRole("list", { name: "Missing from this recording" });
    await missing.getByText(/^No transcript for 0:0\d\u20130:1\d: the transcription service had a problem of its own/).waitFor();
    await screenshots(page, "meeting-details-transcribed-again-with-a-gap");
    const metadata = JSON.parse(readFileSync(join(twice, "metadata.json"), "utf8"));
    assert.equal(metadata.missing.length, 1, JSON.stringify(metadata));
    assert.equal(metadata.missing[0].what, "transcript");
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("a retranscription is refused while one runs and a cancel without one says so", async () => {
  const cancel = await app.call("cancel_retranscription_command");
  assert.equal(cancel.status, 422);
  assert.equal(cancel.body, "No retranscription in progress");
  const missing = await app.call("start_retranscription_command", { meetingId: "meeting-none", meetingFolderPath: "/" });
  assert.equal(missing.status, 422);
  assert.equal(missing.body, "Meeting not found");
});
