// Recording as a person lives it, in Debian's chromium against the real program on the test sound
// server: notes typed beside the live transcript and kept through a reload, the microphone's and
// the system audio's levels, the transcript that follows the newest line until the person scrolls up, the Stop that
// stays in view, the header's sign of the recording on every page, and the stop that opens the
// meeting with its notes and its summary written by itself: at once for a model on this computer
// (a loopback Ollama), after one remembered question for a hosted one (an OpenAI-style loopback
// server). Every state is saved as a screenshot in both themes at 1280×800 and 900×700; console
// errors and policy violations fail.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { OllamaChatFake } from "./chat_fake.mjs";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, bundleModule, launchBrowser, openPage, watchPolicyViolations, waitForFocus, eventually } from "./harness.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { screenshots, SIZES } from "./screens.mjs";
import { SummaryFake } from "./summary_fake.mjs";

const SPOKEN = "the quarterly budget review is on track";
const NOTES = "Decisions:\n- Keep the **budget** as planned\n- Anna owns the report";
const hosted = new SummaryFake();
const app = new RunningApp({ env: { VANTIRO_OPENAI_BASE_URL: "" } });
const chat = new OllamaChatFake();
const ollama = new OllamaFake(["llama3.2"], chat);
const cloud = new CloudTranscriptionFake(SPOKEN);
let context;

function playIntoMicrophone(sink = "mic_feed") {
  const player = spawn("paplay", ["-d", sink, join(process.env.VL_SAMPLES, "jfk.wav")], { stdio: "ignore" });
  return new Promise((resolve, reject) => {
    player.once("error", reject);
    player.once("exit", (code) => (code === 0 ? resolve() : reject(new Error("paplay exited with " + code))));
  });
}

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await Promise.all([ollama.start(), cloud.start(), hosted.start()]);
  // The hosted provider's address, known only once its server listens.
  app.extraEnv.VANTIRO_OPENAI_BASE_URL = hosted.url;
  await app.start();
  await app.initializeDatabase();
  app.sql("UPDATE settings SET provider = 'ollama', model = 'llama3.2', ollamaEndpoint = '" + ollama.endpoint + "' WHERE id = '1'");
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1", protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', customTranscriptConfig = '" +
          endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  context = await launchBrowser(app);
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
  await Promise.all([ollama.stop(), cloud.stop(), hosted.stop()]);
});

async function clean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
  assert.deepEqual(errors, []);
}

const pageUrl = (path) => app.origin + path + "#token=" + app.bridge.info.token;
const recordingState = (page) => page.getByRole("status", { name: "Recording state" });
const indicator = (page) => page.getByRole("link", { name: /^Recording, \d+:\d\d\. Back to the recorder$/ });
const notesBox = (page) => page.getByRole("textbox", { name: "Notes" });

// The chat request that wrote a summary, with the user's text.
const summaryPrompts = () => chat.chats("").filter((r) => !r.body.messages?.[0]?.content?.startsWith("You extract"))
  .map((r) => r.body.messages.filter((m) => m.role === "user").map((m) => m.content).join("\n"));

test("notes beside the live transcript, kept through a reload, open with the meeting and guide its summary", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("combobox", { name: "Microphone" }).locator("option").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("textbox", { name: "Meeting name" }).fill("Budget review");
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "MeetSink" });
    // Notes typed before the start go with the meeting too.
    await notesBox(page).fill("Agenda: budget");
    await screenshots(page, "live-recording-ready");
    await page.getByRole("button", { name: "Start recording" }).click();
    await recordingState(page).filter({ hasText: /^Recording/ }).waitFor();
    const bar = page.getByRole("region", { name: "Recording controls" });
    await eventually(async () => assert.equal(await bar.locator(".live-name").textContent(), "Budget review"));
    // The set-up gives way to the bar while the recording runs.
    await eventually(async () => assert.equal(await page.getByRole("combobox", { name: "Microphone" }).count(), 0));

    // Each meter moves with what its device hears: the microphone's with the speech played into
    // it, the system audio's with what the chosen output plays.
    const meter = page.getByRole("meter", { name: "Microphone" });
    const systemMeter = page.getByRole("meter", { name: "System audio" });
    await systemMeter.waitFor();
    const played = playIntoMicrophone();
    await page.waitForFunction(() => Number(document.querySelector("[role=meter][aria-labelledby=mic-level-label]")?.getAttribute("aria-valuenow")) > 20,
                               null, { timeout: 20000 });
    await played;
    const playedOut = playIntoMicrophone("meet_sink");
    await page.waitForFunction(() => Number(document.querySelector("[role=meter][aria-labelledby=system-level-label]")?.getAttribute("aria-valuenow")) > 20,
                               null, { timeout: 20000 });
    await screenshots(page, "live-recording-speaking");
    await playedOut;
    await eventually(async () => assert.ok(Number(await meter.getAttribute("aria-valuenow")) >= 0));
    await eventually(async () => assert.match(await systemMeter.getAttribute("aria-valuetext"), /^(silent|sound, \d+%)$/));
    const lines = page.getByRole("list", { name: "Live transcript" }).getByRole("listitem");
    await lines.first().filter({ hasText: SPOKEN }).waitFor({ timeout: 60000 });
    // Each line says where in the recording it was said, as the meeting page does, not a clock time.
    await eventually(async () => assert.match(await lines.first().locator(".stamp").textContent(), /^\d+:\d\d$/));
    // The devices the recording started with are the next recording's too.
    const kept = (await app.call("get_recording_preferences")).body;
    assert.deepEqual([kept.preferred_mic_device, kept.preferred_system_device], ["VirtualMic (input)", "MeetSink (output)"]);

    // Typed during the meeting and found again after a reload while it records.
    await notesBox(page).fill(NOTES);
    await eventually(async () => assert.equal((await app.call("is_audio_level_monitoring")).body, true));
    await page.reload();
    await recordingState(page).filter({ hasText: /^Recording/ }).waitFor();
    await eventually(async () => assert.equal(await notesBox(page).inputValue(), NOTES));
    await lines.first().filter({ hasText: SPOKEN }).waitFor();
    await screenshots(page, "live-recording-notes");
    // In a narrow window too the notes stay beside the transcript.
    await page.setViewportSize({ width: 900, height: 700 });
    const notesBox900 = await page.locator(".live-notes").boundingBox();
    const paneBox900 = await page.locator(".transcript-pane-live").boundingBox();
    assert.ok(paneBox900.x >= notesBox900.x + notesBox900.width && paneBox900.y < notesBox900.y + notesBox900.height,
              "at 900 the transcript stands beside the notes");
    await page.setViewportSize({ width: 1280, height: 800 });

    // A pane too short for its lines: it follows the newest one until the person scrolls up.
    await playIntoMicrophone();
    await page.waitForFunction(() => document.querySelectorAll("ol.lines li").length >= 2, null, { timeout: 60000 });
    const pane = page.locator(".transcript-pane-live");
    await pane.evaluate((p) => { p.style.height = "2rem"; p.style.minHeight = "0"; });
    await pane.evaluate((p) => { p.scrollTop = p.scrollHeight; p.dispatchEvent(new Event("scroll")); });
    const atEnd = () => pane.evaluate((p) => p.scrollHeight - p.scrollTop - p.clientHeight <= 24);
    await eventually(async () => assert.equal(await atEnd(), true));
    await pane.evaluate((p) => { p.scrollTop = 0; });
    const backToLive = page.getByRole("button", { name: "Back to live" });
    await backToLive.waitFor();
    await screenshots(page, "live-recording-scrolled-up");
    await backToLive.click();
    await backToLive.waitFor({ state: "detached" });
    await eventually(async () => assert.equal(await atEnd(), true));
    await pane.evaluate((p) => { p.style.height = ""; p.style.minHeight = ""; });

    // Stop stays in view at the narrow size, whatever the scroll.
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const box = await page.getByRole("button", { name: "Stop recording" }).boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= size.height, "Stop out of view at " + size.width + ": " + JSON.stringify(box));
    }
    await page.setViewportSize(SIZES[0]);

    // Every other page names the running recording in its header and leads back to it.
    const earlier = await saveMeeting(app, "Earlier meeting", segments(LINES));
    for (const [path, name] of [["/meetings.html", "meetings"], ["/settings.html", "settings"],
                                ["/meeting-details.html?id=" + encodeURIComponent(earlier), "meeting"]]) {
      const other = await openPage(context, pageUrl(path));
      try {
        await indicator(other.page).waitFor();
        await eventually(async () => assert.equal(await indicator(other.page).getAttribute("href"), "/index.html"));
        // The bar stays one line at both sizes, the recording's sign in it.
        for (const size of SIZES) {
          await other.page.setViewportSize(size);
          const bar = await other.page.locator("header.bar").boundingBox();
          assert.ok(bar.height < 60, "the page bar of " + name + " wraps at " + size.width + ": " + bar.height + " px");
        }
        await screenshots(other.page, "live-recording-header-" + name);
        await clean(other.page, other.errors);
      } finally {
        await other.page.close();
      }
    }

    const shown = await lines.count();
    const typed = " Follow-up next week.";
    await notesBox(page).press("End");
    await notesBox(page).pressSequentially(typed);
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    const id = new URL(page.url()).searchParams.get("id");
    // The meter's microphone stream ends with the recording.
    await until(async () => (await app.call("is_audio_level_monitoring")).body === false, "the level monitor stops");
    await page.locator("#meeting-title").filter({ hasText: "Budget review" }).waitFor();
    // The notes are the meeting's, the last keystrokes too.
    await page.waitForFunction(() => document.querySelector("#notes")?.value?.includes("Follow-up"), null, { timeout: 10000 });
    await eventually(async () =>
      assert.equal(await page.getByRole("textbox", { name: "Meeting notes" }).inputValue(), NOTES + typed));
    await eventually(async () =>
      assert.equal((await app.call("api_get_meeting_notes", { meetingId: id })).body.notes_markdown, NOTES + typed));
    const stored = Number(app.sql("SELECT count(*) FROM transcripts WHERE meeting_id = '" + id.replaceAll("'", "''") + "'"));
    assert.ok(stored >= shown, stored + " stored, " + shown + " shown");
    // Written by itself with the local model, the notes handed to it as the person's context.
    await eventually(async () => assert.equal(await autoPlan(page), "write"));
    await page.getByRole("article", { name: "Summary" }).filter({ hasText: "The quarterly budget review is on track." }).waitFor({ timeout: 60000 });
    assert.ok(summaryPrompts().some((p) => p.includes("User Provided Context") && p.includes("Anna owns the report")), summaryPrompts().join("\n---\n"));
    await eventually(async () => assert.equal(await page.getByRole("dialog").count(), 0));
    // Nothing is held any more once the meeting has the notes; no recording runs.
    await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem("vantiro.recordingNotes")), null));
    await eventually(async () => assert.equal(await indicator(page).count(), 0));
    await screenshots(page, "live-recording-stopped-meeting");
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

// The choice as the program's settings store file holds it.
const storedChoice = () => {
  try {
    return JSON.parse(readFileSync(join(app.root, "config", "vantiro log", "settings.json"), "utf8")).autoSummary;
  } catch {
    return undefined;
  }
};

async function until(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error("never came true: " + what);
    await sleep(50);
  }
}

// A meeting page opened as the recorder's stop opens it.
async function openJustRecorded(id) {
  const opened = await openPage(context, pageUrl("/meeting-details.html?id=" + encodeURIComponent(id)));
  await opened.page.evaluate((m) => sessionStorage.setItem("justRecordedMeeting", m), id);
  await opened.page.reload();
  await opened.page.getByRole("status", { name: "Transcript state" }).filter({ hasText: /lines?\.$/ }).waitFor();
  return opened;
}

// Resolves once the page has decided whether the summary is written by itself.
async function autoPlan(page) {
  const card = page.locator(".summary-card[data-auto-summary]");
  await card.waitFor();
  return card.getAttribute("data-auto-summary");
}

test("a hosted provider gets meetings unasked only after one remembered yes; the setting turns it off", async () => {
  const saved = await app.call("api_save_model_config", { provider: "openai", model: "gpt-4o-mini", whisperModel: "large-v3",
                                                          apiKey: "sk-hosted-test", ollamaEndpoint: ollama.endpoint });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const first = await saveMeeting(app, "Hosted planning", segments(LINES));
  assert.equal((await app.call("api_save_meeting_notes", { meetingId: first, notesMarkdown: "Ask about the Friday report" })).status, 200);

  const { page, errors } = await openJustRecorded(first);
  try {
    const question = page.getByRole("dialog", { name: "Write summaries by themselves?" });
    await eventually(async () => assert.equal(await autoPlan(page), "ask"));
    await question.waitFor();
    await eventually(async () => assert.match(await question.textContent(), /written by OpenAI/));
    // Nothing went out before the answer; the harmless answer has the focus.
    assert.equal(hosted.requests.filter((r) => r.url === "/v1/chat/completions").length, 0);
    await waitForFocus(question.getByRole("button", { name: "Only when I ask" }), "Only when I ask");
    await screenshots(page, "live-recording-hosted-question");
    await question.getByRole("button", { name: "Summarise every meeting" }).click();
    await page.getByRole("article", { name: "Summary" }).waitFor({ timeout: 60000 });
    const sent = hosted.requests.filter((r) => r.url === "/v1/chat/completions");
    assert.ok(sent.some((r) => JSON.stringify(r.body).includes("Ask about the Friday report")), JSON.stringify(sent));
    assert.equal(sent[0].authorization, "Bearer sk-hosted-test");
    await clean(page, errors);
  } finally {
    await page.close();
  }
  assert.equal(storedChoice(), true);

  // Remembered: the next meeting is summarised without a question.
  const second = await saveMeeting(app, "Hosted review", segments(LINES));
  let opened = await openJustRecorded(second);
  try {
    await eventually(async () => assert.equal(await autoPlan(opened.page), "write"));
    await opened.page.getByRole("article", { name: "Summary" }).waitFor({ timeout: 60000 });
    await eventually(async () => assert.equal(await opened.page.getByRole("dialog").count(), 0));
    await clean(opened.page, opened.errors);
  } finally {
    await opened.page.close();
  }

  // Turned off in the settings: nothing is sent by itself any more.
  const settings = await openPage(context, app.origin + "/settings.html#summaries&token=" + app.bridge.info.token);
  try {
    const box = settings.page.getByRole("checkbox", { name: "Write the summary by itself when a recording stops" });
    await box.waitFor();
    await eventually(async () => assert.equal(await box.isChecked(), true));
    await box.scrollIntoViewIfNeeded();
    await screenshots(settings.page, "live-recording-setting", { of: settings.page.locator("section", { has: box }).last() });
    await box.uncheck();
    await settings.page.getByText("Summaries are written when you ask for them").waitFor();
    await until(() => storedChoice() === false, "the setting is stored off");
    await clean(settings.page, settings.errors);
  } finally {
    await settings.page.close();
  }
  const before = hosted.requests.length;
  const third = await saveMeeting(app, "Hosted retro", segments(LINES));
  opened = await openJustRecorded(third);
  try {
    await eventually(async () => assert.equal(await autoPlan(opened.page), "none"));
    await opened.page.getByRole("status", { name: "Summary state" }).filter({ hasText: "No summary yet." }).waitFor();
    await eventually(async () => assert.equal(await opened.page.getByRole("dialog").count(), 0));
    assert.equal(hosted.requests.length, before);
    await clean(opened.page, opened.errors);
  } finally {
    await opened.page.close();
  }
});

// Which addresses count as this computer decides whether meetings leave it unasked.
test("only loopback addresses count as this computer", async () => {
  const script = await bundleModule((frontend) => ({
    entryPoints: [join(frontend, "src", "meetings", "auto_summary.ts")], globalName: "autoSummary",
  }));
  const { isLoopback } = new Function(script + "; return autoSummary;")();
  const cases = [
    ["http://localhost:11434", true], ["http://127.0.0.1:8080/v1", true], ["http://127.8.9.10", true],
    ["http://[::1]:11434", true], ["HTTP://LOCALHOST", true],
    ["https://ollama.example.com", false], ["http://localhost.example.com", false], ["http://127.0.0.1.example.com", false],
    ["http://10.0.0.2:11434", false], ["not an address", false], ["", false],
  ];
  for (const [address, expected] of cases) assert.equal(isLoopback(address), expected, address);
});

// Notes typed during a recording reach that recording's meeting whatever stops it and whichever
// page is open then (another page, or none), after what the person wrote on the meeting page
// meanwhile; the next recording's pane starts empty.
test("notes of a recording stopped away from the recorder reach its meeting, and only its meeting", async () => {
  const held = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("vantiro.recordingNotes") ?? "[]"));
  const meetingOf = (folder) => app.sql("SELECT id FROM meetings WHERE folder_path = '" + folder.replaceAll("'", "''") + "'").trim();
  const notesOf = async (id) => (await app.call("api_get_meeting_notes", { meetingId: id })).body?.notes_markdown ?? null;
  const saveFolder = (await app.call("get_recording_preferences")).body.save_folder;

  // Starts a recording on the recorder page, checks that its notes pane starts empty, and types
  // notes that are held for this recording's folder.
  async function recordWithNotes(name, typed) {
    const opened = await openPage(context, pageUrl("/index.html"));
    const { page } = opened;
    await page.getByRole("combobox", { name: "Microphone" }).locator("option").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await eventually(async () => assert.equal(await notesBox(page).inputValue(), ""));
    await page.getByRole("textbox", { name: "Meeting name" }).fill(name);
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "MeetSink" });
    await page.getByRole("button", { name: "Start recording" }).click();
    await recordingState(page).filter({ hasText: /^Recording/ }).waitFor();
    const folder = (await app.call("get_meeting_folder_path")).body;
    assert.equal(typeof folder, "string");
    await eventually(async () => assert.equal(await notesBox(page).inputValue(), ""));
    await notesBox(page).fill(typed);
    await until(async () => {
      const entries = await held(page);
      return entries.length === 1 && entries[0].folder === folder && entries[0].text === typed;
    }, "the notes are held for " + folder);
    return { ...opened, folder };
  }

  async function stopThroughBackEnd() {
    const stopped = await app.call("stop_recording", { args: { save_path: join(saveFolder, "stopped-elsewhere.wav") } });
    assert.equal(stopped.status, 200, JSON.stringify(stopped.body) + "\n" + app.log);
  }

  const ways = [
    {
      how: "another page shows",
      notes: "Stand-up:\n- Ship on Friday",
      written: null,
      async away(page) {
        await page.getByRole("link", { name: "Meetings", exact: true }).click();
        await page.waitForURL(/\/meetings\.html/);
        await indicator(page).waitFor();
        return page;
      },
    },
    {
      how: "no page is open",
      notes: "Retro:\n- Fewer meetings",
      written: "Written on the meeting page",
      async away(page) {
        await page.close();
        return null;
      },
    },
  ];
  for (const way of ways) {
    const recorder = await recordWithNotes("Stopped while " + way.how, way.notes);
    const shown = await way.away(recorder.page);
    await stopThroughBackEnd();
    const id = meetingOf(recorder.folder);
    assert.ok(id, "a meeting holds " + recorder.folder);
    if (shown) await until(async () => (await notesOf(id)) === way.notes, "the open page adds the notes");
    if (way.written !== null) {
      await eventually(async () => assert.equal(await notesOf(id), null));
      assert.equal((await app.call("api_save_meeting_notes", { meetingId: id, notesMarkdown: way.written })).status, 200);
    }
    const expected = way.written === null ? way.notes : way.written + "\n\n" + way.notes;

    const meeting = await openPage(context, pageUrl("/meeting-details.html?id=" + encodeURIComponent(id)));
    try {
      const box = meeting.page.getByRole("textbox", { name: "Meeting notes" });
      await meeting.page.waitForFunction((want) => document.querySelector("#notes")?.value === want, expected, { timeout: 10000 });
      await eventually(async () => assert.equal(await box.inputValue(), expected));
      await eventually(async () => assert.equal(await notesOf(id), expected));
      await until(async () => (await held(meeting.page)).length === 0, "the delivered notes are no longer held");
      await box.scrollIntoViewIfNeeded();
      await screenshots(meeting.page, "live-recording-notes-stopped-elsewhere-" + (shown ? "page" : "closed"));
      await clean(meeting.page, meeting.errors);
    } finally {
      await meeting.page.close();
    }
    if (shown) {
      await clean(shown, recorder.errors);
      await shown.close();
    }
  }

  // The next recording: its pane started empty and holds only its own notes.
  const next = await recordWithNotes("After them", "Only these");
  try {
    await screenshots(next.page, "live-recording-next-notes");
    await clean(next.page, next.errors);
  } finally {
    await next.page.close();
  }
  await stopThroughBackEnd();
  const { page, errors } = await openPage(context, pageUrl("/meetings.html"));
  try {
    const id = meetingOf(next.folder);
    await until(async () => (await notesOf(id)) === "Only these", "the last meeting gets its own notes");
    // Let go of once the meeting has them.
    await until(async () => (await held(page)).length === 0, "the delivered notes are no longer held");
    await clean(page, errors);
  } finally {
    await page.close();
  }
});
