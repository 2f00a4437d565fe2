// "Import a file" on the meetings page in a real browser against a real vantiro_log: files made
// from real speech with ffmpeg are checked, imported through the cloud transcription fake with
// their progress, and cancelled; silence and damaged files are told as such; a path typed with
// "~/" or pasted as a "file://" link names its file, and without a window the chooser hands over
// to the typed path.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, waitForFocus, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";

const SPOKEN = "ask not what your country can do for you";
const app = new RunningApp();
const cloud = new CloudTranscriptionFake(SPOKEN);
let context;
let files;

function ffmpeg(args) {
  const run = spawnSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
}

before(async () => {
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                    protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
          "customTranscriptConfig = '" + endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  const dir = app.folder("files");
  files = { talk: join(dir, "talk.m4a"), long: join(dir, "rules.ogg"), quiet: join(dir, "quiet.wav"),
            broken: join(dir, "broken.mp3") };
  ffmpeg(["-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-ar", "48000", "-ac", "2", "-c:a", "aac", files.talk]);
  ffmpeg(["-i", join(process.env.VL_SAMPLES, "en-Wikipedia-Ignore_All_Rules.wav"), "-c:a", "libvorbis", files.long]);
  ffmpeg(["-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "5", files.quiet]);
  writeFileSync(files.broken, Buffer.alloc(20000, 0x5a));
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await cloud.stop();
});

const meetingsUrl = () => app.origin + "/meetings.html#token=" + app.bridge.info.token;
const section = (page) => page.getByRole("region", { name: "Import a file" });

async function openImport(page) {
  if (await section(page).isVisible()) return;
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await section(page).waitFor();
}

async function choose(page, path) {
  await openImport(page);
  await section(page).getByRole("textbox", { name: "Audio or video file" }).fill(path);
  await section(page).getByRole("button", { name: "Check file" }).click();
}

test("with every event stream taken, the page says so and still shows its import ending by asking", async () => {
  // Streams held from node until the program refuses one more. First of the file: a page of an
  // earlier case would hold a stream until the program sees it closed, and give it to this page.
  const held = [];
  const open = () => fetch(app.origin + "/events?window=main", {
    headers: { Authorization: "Bearer " + app.bridge.info.token, Origin: app.origin, "X-Window-Label": "main", Accept: "text/event-stream" },
    signal: AbortSignal.timeout(60_000 * 5),
  });
  let page;
  try {
    for (;;) {
      const response = await open();
      if (response.status === 503) break;
      assert.equal(response.status, 200);
      held.push(response);
      assert.ok(held.length <= 256, "the program refuses a stream at some point");
    }
    let errors;
    ({ page, errors } = await openPage(context, meetingsUrl()));
    await page.getByRole("status", { name: "Connection to vantiro log" })
      .filter({ hasText: "No live updates: too many windows of vantiro log are open." }).waitFor();
    await screenshots(page, "meetings-no-live-updates");
    await choose(page, files.talk);
    await section(page).getByLabel("Chosen file").filter({ hasText: "M4A" }).waitFor();
    await section(page).getByRole("textbox", { name: "Meeting title" }).fill("Asked for");
    await section(page).getByRole("button", { name: "Import file" }).click();
    await section(page).getByRole("status", { name: "Import result" }).filter({ hasText: "The import has ended." }).waitFor({ timeout: 60000 });
    await page.getByRole("list", { name: "Meetings" }).getByRole("link", { name: "Asked for" }).waitFor();
    // The browser reports the refused streams.
    assert.deepEqual(errors.filter((e) => !/status of 503/.test(e) && !/events/.test(e)), []);
  } finally {
    await page?.close();
    for (const response of held) await response.body?.cancel().catch(() => {});
    // The next case's page gets a stream of its own once the program has let these go.
    await eventually(async () => {
      const response = await open();
      await response.body?.cancel().catch(() => {});
      assert.equal(response.status, 200);
    });
  }
});

test("a file is checked, imported with progress and listed with its transcript", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    const stages = [];
    await page.exposeFunction("noteStage", (text) => stages.push(text));
    await page.evaluate(() => {
      new MutationObserver(() => {
        const s = document.querySelector("[aria-label='Import stage']");
        if (s) window.noteStage(s.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await choose(page, files.talk);
    const chosen = section(page).getByLabel("Chosen file");
    await chosen.filter({ hasText: "M4A · 11 s" }).waitFor();
    await eventually(async () =>
      assert.equal(await section(page).getByRole("textbox", { name: "Meeting title" }).inputValue(), "talk"));
    await section(page).getByRole("textbox", { name: "Meeting title" }).fill("Inaugural address");
    // The speech service takes a moment, as a real one does, so that the transcribing stage is drawn.
    cloud.delayMs = 500;
    await section(page).getByRole("button", { name: "Import file" }).click();
    const result = section(page).getByRole("status", { name: "Import result" });
    await result.filter({ hasText: "Imported \u201cInaugural address\u201d with" }).waitFor({ timeout: 60000 });
    cloud.delayMs = 0;
    await page.getByRole("list", { name: "Meetings" }).getByRole("link", { name: "Inaugural address" }).waitFor();
    // Quick stages may be drawn over before they show; these last long enough to be seen.
    for (const stage of ["Decoding", "Transcribing"])
      assert.ok(stages.some((s) => s.startsWith(stage + ": ")), stage + " not shown in " + JSON.stringify(stages));
    const id = app.sql("SELECT id FROM meetings WHERE title = 'Inaugural address'").trim();
    assert.match(app.sql("SELECT transcript FROM transcripts WHERE meeting_id = '" + id + "'"), /ask not what your country/);
    await screenshots(page, "meetings-import-done");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("silence is imported with the warning and a damaged file is refused with its reason", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await choose(page, files.broken);
    await section(page).getByRole("alert", { name: "File check" }).filter({ hasText: "Failed to probe audio format" }).waitFor();
    await choose(page, files.quiet);
    await section(page).getByLabel("Chosen file").filter({ hasText: "WAV · 5 s" }).waitFor();
    await section(page).getByRole("button", { name: "Import file" }).click();
    await section(page).getByRole("status", { name: "Import warning" }).filter({ hasText: "No speech detected in audio file" }).waitFor({ timeout: 30000 });
    await section(page).getByRole("status", { name: "Import result" }).filter({ hasText: "with 0 lines" }).waitFor();
    // The refused check answers with its error (422), which the browser reports.
    assert.deepEqual(errors.filter((e) => !/validate_audio_file_command/.test(e) || !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("a file that cannot be imported is told in one plain sentence, the program's text under Details", async () => {
  const dir = app.folder("refused");
  writeFileSync(join(dir, "notes.mp3"), "Agenda: budget, hiring, the launch.\n".repeat(40));
  writeFileSync(join(dir, "empty.wav"), "");
  const folder = app.folder("refused/team-sync");
  const cases = [
    [join(dir, "notes.mp3"), "This file holds no sound vantiro log can read: it is empty, damaged, or not audio or video at all, whatever its name says.", /^Failed to probe audio format: /],
    [join(dir, "empty.wav"), "This file holds no sound vantiro log can read", /^Failed to probe audio format: |^No audio/],
    [folder, "\u201cteam-sync\u201d is a folder. Choose an audio or video file in it.", /^Not a file but a folder: /],
    ["team-sync.wav", "Type the file\u2019s whole path, beginning with / or ~/: \u201cteam-sync.wav\u201d does not say which folder it is in.", /^File does not exist: team-sync\.wav$/],
    [join(dir, "gone.wav"), "There is no file at \u201c" + join(dir, "gone.wav") + "\u201d", /^File does not exist: /],
    ["https://example.com/talk.mp3", "\u201chttps://example.com/talk.mp3\u201d is a web address, not a file. " +
     "Paste it under \u201cImport a link\u201d instead.", /^File does not exist: https:/],
  ];
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 900, height: 700 } });
  try {
    for (const [path, plain, raw] of cases) {
      await choose(page, path);
      const alert = section(page).getByRole("alert", { name: "File check" });
      await alert.locator("p").first().filter({ hasText: plain }).waitFor();
      const details = alert.locator("details");
      assert.equal(await details.locator("pre").isVisible(), false, path + ": the program's text is folded away");
      assert.match(await details.locator("pre").textContent(), raw);
      if (path === "team-sync.wav") {
        await details.getByText("Details").click();
        await screenshots(page, "meetings-import-relative-path");
      }
    }
    // Without a desktop the chooser is gone once tried, and the words no longer point to it.
    await section(page).getByRole("button", { name: "Choose file\u2026" }).click();
    await eventually(async () => assert.equal(await section(page).getByRole("button", { name: "Choose file\u2026" }).count(), 0));
    await choose(page, join(dir, "gone.wav"));
    const missing = section(page).getByRole("alert", { name: "File check" }).locator("p").first();
    await missing.filter({ hasText: /Check the path\.$/ }).waitFor();
    assert.doesNotMatch(await missing.textContent(), /Choose file/);
    // A new import begun clears what went wrong before, and a search folds the panel away.
    await choose(page, files.talk);
    await section(page).getByLabel("Chosen file").filter({ hasText: "M4A" }).waitFor();
    await eventually(async () => assert.equal(await section(page).getByRole("alert").count(), 0));
    await page.getByRole("searchbox", { name: "Search meetings" }).fill("budget");
    await eventually(async () => assert.equal(await page.getByRole("button", { name: "Import", exact: true }).getAttribute("aria-expanded"), "false"));
    await eventually(async () => assert.equal(await section(page).isVisible(), false));
    await page.getByRole("searchbox", { name: "Search meetings" }).fill("");
    // The refused checks and the chooser answer with their errors (422), which the browser reports.
    assert.deepEqual(errors.filter((e) => !/validate_audio_(file_)?command/.test(e) || !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("a transcript file that cannot be written is named, and the meeting and its lines are kept", async () => {
  const recordings = join(app.root, "home", "Music", "vantiro-log-recordings");
  // A folder in transcripts.json's place as soon as the import has made its meeting folder.
  const blocked = [];
  const block = setInterval(() => {
    if (!existsSync(recordings)) return;
    for (const name of readdirSync(recordings)) {
      if (!name.startsWith("Kept lines") || blocked.includes(name)) continue;
      mkdirSync(join(recordings, name, "transcripts.json"));
      blocked.push(name);
    }
  }, 5);
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await choose(page, files.talk);
    await section(page).getByLabel("Chosen file").filter({ hasText: "M4A" }).waitFor();
    await section(page).getByRole("textbox", { name: "Meeting title" }).fill("Kept lines");
    // The service takes a moment, so the folder is blocked long before the files are written.
    cloud.delayMs = 500;
    await section(page).getByRole("button", { name: "Import file" }).click();
    await section(page).getByRole("status", { name: "Import result" }).filter({ hasText: "Imported \u201cKept lines\u201d with" }).waitFor({ timeout: 60000 });
    const warning = section(page).getByRole("status", { name: "Import warning" });
    await warning.filter({ hasText: "Could not write transcripts.json in the meeting's folder. " }).waitFor();
    assert.match(await warning.textContent(),
                 /The meeting and its transcript were saved; only that file is missing\. Failed to write .*Kept lines.*\/transcripts\.json: Is a directory$/);
    assert.equal(blocked.length, 1);
    const id = app.sql("SELECT id FROM meetings WHERE title = 'Kept lines'").trim();
    assert.match(app.sql("SELECT transcript FROM transcripts WHERE meeting_id = '" + id + "'"), /ask not what your country/);
    await screenshots(page, "meetings-import-side-file");
    assert.deepEqual(errors, []);
  } finally {
    clearInterval(block);
    cloud.delayMs = 0;
    await page.close();
  }
});

test("a service's refusal is told in plain words, its own text under Details", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  const cases = [
    [() => { cloud.key = "sk-another"; }, "The transcription service refused the API key. Check the key in Settings \u2192 Transcription.",
     /^Cloud transcription failed on segment 0: Transcription engine failed: HTTP 401 Unauthorized from http:\/\/127\.0\.0\.1:\d+\/v1\/audio\/transcriptions: \{"error":\{"message":"Incorrect API key provided: /, "import-refused-key"],
    [() => { cloud.refusal = { status: 501, body: { error: { code: 501, message: "The current model does not support audio input.", type: "not_supported_error" } } }; },
     "The transcription service cannot do this: \u201cThe current model does not support audio input.\u201d Choose a model or service that takes audio in Settings \u2192 Transcription.",
     /HTTP 501 Not Implemented from .*does not support audio input/, "import-refused-501"],
    [() => { cloud.refusal = { status: 404, body: { error: { message: "File Not Found" } } }; },
     "The service's address answers, but it has no transcription interface there. Check the address and the request style in Settings \u2192 Transcription.",
     /HTTP 404 Not Found from /, null],
  ];
  try {
    for (const [arrange, plain, raw, shot] of cases) {
      arrange();
      await choose(page, files.talk);
      await section(page).getByLabel("Chosen file").filter({ hasText: "M4A" }).waitFor();
      await section(page).getByRole("button", { name: "Import file" }).click();
      const result = section(page).getByRole("alert", { name: "Import result" });
      await result.filter({ hasText: "The import failed: " + plain }).waitFor({ timeout: 30000 });
      const details = result.locator("details");
      assert.equal(await details.locator("pre").isVisible(), false, "the service's text is folded away");
      await details.getByText("Details").click();
      const said = await details.locator("pre").textContent();
      assert.match(said, raw);
      assert.ok(!said.includes("sk-browser-test"), "the key is not shown");
      if (shot) await screenshots(page, shot);
      cloud.key = null;
      cloud.refusal = null;
    }
    assert.deepEqual(errors, []);
  } finally {
    cloud.key = null;
    cloud.refusal = null;
    await page.close();
  }
});

test("a cancelled import keeps nothing, and a file nobody picked is not read", async () => {
  const before = app.sql("SELECT count(*) FROM meetings").trim();
  cloud.delayMs = 1500;
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await choose(page, files.long);
    await section(page).getByLabel("Chosen file").filter({ hasText: "OGG" }).waitFor();
    await section(page).getByRole("button", { name: "Import file" }).click();
    await section(page).getByRole("status", { name: "Import stage" }).filter({ hasText: "Transcribing segment" }).waitFor({ timeout: 60000 });
    // A page opened while it runs shows the import open, under way and ready to be cancelled.
    const other = await openPage(context, meetingsUrl());
    try {
      await section(other.page).getByRole("button", { name: "Cancel import" }).waitFor();
      await eventually(async () =>
        assert.equal(await other.page.getByRole("button", { name: "Import", exact: true }).getAttribute("aria-expanded"), "true"));
      assert.deepEqual(other.errors, []);
    } finally {
      await other.page.close();
    }
    await section(page).getByRole("button", { name: "Cancel import" }).click();
    await section(page).getByRole("alert", { name: "Import result" }).filter({ hasText: "The import was cancelled; nothing was kept." }).waitFor({ timeout: 30000 });
    assert.equal(app.sql("SELECT count(*) FROM meetings").trim(), before);
    await eventually(async () => assert.equal((await app.call("is_import_in_progress_command")).body, false));
    assert.deepEqual((await app.call("cancel_import_command")).body, "No import in progress");
    assert.deepEqual(errors, []);
  } finally {
    cloud.delayMs = 0;
    await page.close();
  }
  const unpicked = await app.call("start_import_audio_command", { sourcePath: "/etc/hostname", title: "x", language: null,
                                                                model: null, provider: "customEndpoint" });
  assert.equal(unpicked.status, 422);
  assert.equal(unpicked.body, "Access to /etc/hostname is not allowed");
});

test("the Import button opens the import; a typed ~/ path or a pasted file link is checked as its file", async () => {
  const home = app.folder("home/Recordings");
  copyFileSync(join(process.env.VL_SAMPLES, "jfk.wav"), join(home, "My talk #1.wav"));
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    const button = page.getByRole("button", { name: "Import", exact: true });
    await button.waitFor();
    await eventually(async () => assert.equal(await button.getAttribute("aria-expanded"), "false"));
    await button.click();
    await eventually(async () => assert.equal(await button.getAttribute("aria-expanded"), "true"));
    await page.getByRole("region", { name: "Import a link" }).waitFor();
    await screenshots(page, "meetings-import-open");

    for (const typed of ["~/Recordings/My talk #1.wav", "file://" + join(home, "My talk #1.wav").replaceAll(" ", "%20").replaceAll("#", "%23"),
                         "file://localhost" + join(home, "My%20talk%20%231.wav")]) {
      await choose(page, typed);
      await section(page).getByLabel("Chosen file").filter({ hasText: "WAV · 11 s" }).waitFor();
      await eventually(async () =>
        assert.equal(await section(page).getByRole("textbox", { name: "Meeting title" }).inputValue(), "My talk #1", typed));
    }
    await choose(page, "file://fileserver/share/talk.wav");
    await section(page).getByRole("alert", { name: "File check" })
      .filter({ hasText: "Only files on this computer can be imported: file://fileserver/share/talk.wav" }).waitFor();

    // No window here, so no desktop chooser: the page says so and the path field takes over.
    await section(page).getByRole("button", { name: "Choose file\u2026" }).click();
    await section(page).getByRole("status", { name: "File chooser" })
      .filter({ hasText: "No file chooser can open here. Type or paste the file's path instead." }).waitFor();
    await eventually(async () => assert.equal(await section(page).getByRole("button", { name: "Choose file\u2026" }).count(), 0));
    await waitForFocus(section(page).getByRole("textbox", { name: "Audio or video file" }), "the file field");
    await screenshots(page, "meetings-import-no-chooser");
    // The refusals answer with their errors (422), which the browser reports.
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("an import the program was killed in is told on the next start and imported again from there", async () => {
  cloud.delayMs = 2000;
  const mark = app.log.length;
  const started = await app.call("start_import_audio_command", { sourcePath: files.long, title: "Cut off", language: null,
                                                                 model: "whisper-1", provider: "customEndpoint" });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  // Killed once this import's copy is made (the earlier imports logged theirs too).
  for (let tries = 0; !app.log.slice(mark).includes("Copied audio to: "); ++tries) {
    assert.ok(tries < 400, "the import copies its file:\n" + app.log.slice(mark));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  app.process.kill("SIGKILL");
  cloud.delayMs = 0;
  await app.restart();
  await app.waitForLog(/Removed the folder of an import or recording that did not finish/);
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    const notice = page.getByRole("status", { name: "Imports that did not finish" });
    await notice.filter({ hasText: "The import of \u201cCut off\u201d did not finish." }).waitFor();
    assert.ok((await notice.textContent()).includes(files.long), "names the file it imports from");
    await screenshots(page, "import-did-not-finish");
    await notice.getByRole("button", { name: "Import again" }).click();
    await notice.getByRole("link", { name: "Meetings" }).waitFor();
    await app.waitForLog(/Created meeting 'Cut off' with \d+ transcripts/, 60000);
    const titles = async () => (await app.call("api_get_meetings")).body.map((m) => m.title);
    for (let tries = 0; !(await titles()).includes("Cut off"); ++tries) {
      assert.ok(tries < 200, "the meeting is listed");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await page.reload();
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    assert.equal(await page.getByRole("status", { name: "Imports that did not finish", includeHidden: true }).textContent(), "",
                 "told once");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a path that would split or reorder a log line is logged escaped", async () => {
  const path = join(app.root, "files", "talk\u2028 error app_lib: FORGED\u202egnp.wav");
  const answer = await app.call("validate_audio_file_command", { path });
  assert.equal(answer.status, 422);
  await app.waitForLog(/Validating audio file: .*talk\\u\{2028\} error app_lib: FORGED\\u\{202e\}gnp\.wav/);
  assert.ok(!app.log.includes("\u2028") && !app.log.includes("\u202e"), "no separator or override reaches the log");
});
