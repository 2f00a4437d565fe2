// "Recordings not in your library" on the meetings page, in a real browser against a real
// vantiro_log: recording folders that no meeting held when the program started (a crash between
// the stop and its store, or a recording of an older version) are listed with "Add to library";
// one added without transcript lines is "Not transcribed" and is transcribed again on its page;
// the folder of a deleted meeting is never offered, not even after a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { recordMade } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const HEARD = "ask not what your country can do for you";
const app = new RunningApp();
const cloud = new CloudTranscriptionFake(HEARD);
let context;
const folders = {};

// A recording folder as the recorder leaves it: metadata, transcripts.json with `texts`, audio.mp4;
// `killed`: as a program killed while recording leaves its metadata.
function recording(name, createdAt, texts, { killed = false } = {}) {
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", name + "_2026-03-05_10-00");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "metadata.json"), JSON.stringify({
    version: "1.0", meeting_id: null, meeting_name: name, created_at: createdAt, completed_at: killed ? null : createdAt,
    duration_seconds: 11, devices: { microphone: "VirtualMic", system_audio: "MeetSink" }, audio_file: "audio.mp4",
    transcript_file: "transcripts.json", sample_rate: 48000, status: killed ? "recording" : "completed",
  }, null, 2));
  const segments = texts.map((text, i) => ({
    id: "seg_" + i, sequence_id: i, text, audio_start_time: i * 4, audio_end_time: i * 4 + 3, duration: 3,
    display_time: "[00:0" + i + "]", confidence: 0.9, speaker: "You",
  }));
  writeFileSync(join(folder, "transcripts.json"),
                JSON.stringify({ version: "1.0", segments, last_updated: createdAt, total_segments: segments.length }, null, 2));
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac", "-b:a", "64k",
                                   join(folder, "audio.mp4")], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  // As the recorder notes the folder it makes when the recording starts.
  recordMade(app, folder, "recorder", false);
  return folder;
}

before(async () => {
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  // One stored meeting, and one whose meeting the person deletes.
  const kept = await app.call("api_save_transcript", {
    meetingTitle: "Weekly planning", folderPath: null,
    transcripts: [{ id: "s0", text: "We plan the week.", timestamp: "[00:00]", audio_start_time: 0, audio_end_time: 2, duration: 2,
                    speaker: "You", word_timings: null }],
  });
  assert.equal(kept.status, 200, JSON.stringify(kept.body));
  folders.deleted = recording("Deleted call", "2026-03-02T09:00:00+00:00", ["this one is gone"]);
  const gone = await app.call("api_save_transcript", { meetingTitle: "Deleted call", transcripts: [], folderPath: folders.deleted });
  assert.equal(gone.status, 200, JSON.stringify(gone.body));
  assert.equal((await app.call("api_delete_meeting", { meetingId: gone.body.meeting_id })).status, 200);
  // What a crash left: a recording with its transcript, and one whose transcription failed.
  folders.board = recording("Board call", "2026-03-05T10:00:00+00:00", ["The board approves the budget.", "Next meeting in May."],
                            { killed: true });
  folders.quiet = recording("Quiet call", "2026-03-04T09:00:00+00:00", []);
  const config = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1", protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET customTranscriptConfig = '" + config.replaceAll("'", "''") + "' WHERE id = '1'");
  // The program finds them when it starts.
  await app.restart();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await cloud.stop();
});

const meetingsUrl = () => app.origin + "/meetings.html#token=" + app.bridge.info.token;
const meetings = (page) => page.getByRole("list", { name: "Meetings" });
const offered = (page) => page.getByRole("list", { name: "Recordings not in your library" });
const offeredTitles = (page) => offered(page).getByRole("listitem").locator(".title-text").allTextContents();
const meetingRow = (page, title) => meetings(page).locator("li.meeting").filter({ has: page.locator("a.title", { hasText: title }) });


test("lists the recordings no meeting holds, adds them, and one without lines is not transcribed until transcribed again", async () => {
  let { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("heading", { name: "Recordings not in your library" }).waitFor();
    await eventually(async () => assert.deepEqual(await offeredTitles(page), ["Board call", "Quiet call"]));
    await eventually(async () =>
      assert.match(await offered(page).getByRole("listitem").first().locator(".facts").textContent(), /Board call_2026-03-05_10-00$/));
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "1 meeting." }).waitFor();
    await screenshots(page, "recordings-not-in-library");

    await offered(page).getByRole("button", { name: "Add Quiet call to library" }).click();
    await page.getByRole("status", { name: "Library result" }).filter({ hasText: "Added \u201cQuiet call\u201d to your library." }).waitFor();
    await meetingRow(page, "Quiet call").waitFor();
    await eventually(async () =>
      assert.equal(await meetingRow(page, "Quiet call").locator(".badge").textContent(), "Not transcribed"));
    await eventually(async () => assert.deepEqual(await offeredTitles(page), ["Board call"]));

    await offered(page).getByRole("button", { name: "Add Board call to library" }).click();
    await page.getByRole("status", { name: "Library result" }).filter({ hasText: "Added \u201cBoard call\u201d to your library." }).waitFor();
    await page.getByText("Every recording is in your library now.").waitFor();
    await meetingRow(page, "Board call").waitFor();
    await eventually(async () => assert.equal(await meetingRow(page, "Board call").locator(".badge").count(), 0));
    // Cut off while recording: its folder says it is complete now, and which meeting holds it.
    const metadata = JSON.parse(readFileSync(join(folders.board, "metadata.json"), "utf8"));
    assert.equal(metadata.status, "completed");
    assert.match(metadata.completed_at, /^\d{4}-\d{2}-\d{2}T/);
    assert.match(metadata.meeting_id, /^meeting-/);
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "3 meetings." }).waitFor();
    // Each takes its place by the time it was recorded.
    await eventually(async () => assert.deepEqual(await meetings(page).getByRole("listitem").locator("a.title").allTextContents(),
                                                  ["Weekly planning", "Board call", "Quiet call"]));
    const boardDay = meetings(page).locator("li.day").filter({ has: page.locator("a.title", { hasText: "Board call" }) });
    await eventually(async () => assert.match(await boardDay.locator("h3").textContent(), /^Thursday, March 5(, 2026)?$/));
    await screenshots(page, "recordings-added-to-library");
    assert.equal(app.sql("SELECT count(*) FROM meetings WHERE folder_path = '" + folders.board + "'").trim(), "1");
    assert.equal(app.sql("SELECT count(*) FROM transcripts t JOIN meetings m ON m.id = t.meeting_id WHERE m.folder_path = '" +
                         folders.board + "'").trim(), "2");

    // The quiet one's page says so and offers "Transcribe again", which makes its transcript.
    await page.getByRole("status", { name: "Library result" }).getByRole("link", { name: "Open the meeting" }).waitFor();
    await meetingRow(page, "Quiet call").locator("a.title").click();
    await page.getByRole("heading", { name: "Transcript No speech heard" }).waitFor();
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: "No speech was heard in the recording." }).waitFor();
    await screenshots(page, "meeting-not-transcribed");
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("tablist", { name: "Meeting tools" }).getByRole("tab", { name: "Transcribe again" }).click();
    await page.getByLabel("Engine").selectOption("customEndpoint");
    await page.getByRole("button", { name: "Transcribe again" }).click();
    await page.getByRole("list", { name: "Transcript" }).getByText(HEARD).first().waitFor({ timeout: 60000 });
    await eventually(async () => assert.equal(await page.getByRole("heading", { name: "Transcript", exact: true }).count(), 1));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }

  ({ page, errors } = await openPage(context, meetingsUrl()));
  try {
    await meetingRow(page, "Quiet call").waitFor();
    await eventually(async () => assert.equal(await meetingRow(page, "Quiet call").locator(".badge").count(), 0));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("after a restart nothing is offered: the added recordings are meetings and the deleted one stays deleted", async () => {
  await context.close();
  await app.restart();
  context = await launchBrowser(app);
  const answer = await app.call("list_recordings_not_in_library");
  assert.equal(answer.status, 200);
  assert.deepEqual(answer.body, []);
  const refused = await app.call("add_recording_to_library", { folderPath: folders.deleted });
  assert.equal(refused.status, 422);
  assert.equal(refused.body, "Failed to add the recording to the library: No recording waiting to be added to the library in " + folders.deleted);
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "3 meetings." }).waitFor();
    await eventually(async () =>
      assert.equal(await page.getByRole("heading", { name: "Recordings not in your library" }).count(), 0));
    await eventually(async () => assert.equal(await meetings(page).getByText("Deleted call").count(), 0));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
