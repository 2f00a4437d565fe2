// Damaged files at the start, against the real program: each store file not valid JSON, valid JSON
// of the wrong shape, empty, or replaced by a folder or a link, and the meeting library truncated,
// overwritten with garbage, of another shape, empty, or of a newer program. Every start goes on.
// A folder or link is set aside and the store starts again; text that cannot be read is left as
// it is, named once, and a save that replaces it keeps it beside first (or is refused where the
// feature refuses what it cannot read); nothing else changed; and the page says what happened.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, lstatSync, mkdirSync, readlinkSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const CONFIG = "config/vantiro log";
const DATA = "appdata";

// One started program that made a library with one meeting, completed onboarding and saved the
// stores below, kept as the folders every case starts from.
let baseline;

before(async () => {
  const app = new RunningApp();
  try {
    await app.start();
    await app.initializeDatabase();
    await saveMeeting(app, "Quarterly planning", segments(LINES));
    for (const [command, args] of [["vantiro_set_auto_start", { enabled: false }], ["diarization_set_enabled", { enabled: false }],
                                   ["dictation_save_replacement", { heard: "jon", corrected: "John" }]]) {
      const answer = await app.call(command, args);
      assert.equal(answer.status, 200, command + ": " + JSON.stringify(answer.body));
    }
    const rid = (await app.call("plugin:store|load", { path: "settings.json" })).body;
    assert.equal((await app.call("plugin:store|set", { rid, key: "autoSummary", value: true })).status, 200);
    assert.equal((await app.call("plugin:store|save", { rid })).status, 200);
    app.process.kill("SIGTERM");
    await new Promise((resolve) => app.process.once("exit", resolve));
    baseline = mkdtempSync(join(tmpdir(), "vantiro-damaged-"));
    for (const folder of [DATA, "config"]) cpSync(join(app.root, folder), join(baseline, folder), { recursive: true });
  } finally {
    await app.stop();
  }
});

after(() => {
  if (baseline) rmSync(baseline, { recursive: true, force: true });
});

// Every file below the two folders with its bytes, by path; the program's own bridge port, the
// library's lock (which names the running instance), the stamp of the library's last check and
// the database's log files aside.
function snapshot(root) {
  const files = new Map();
  const walk = (relative) => {
    for (const entry of readdirSync(join(root, relative), { withFileTypes: true })) {
      const path = relative + "/" + entry.name;
      if (entry.isDirectory()) walk(path);
      else if (entry.isSymbolicLink()) files.set(path, Buffer.from("link to " + readlinkSync(join(root, path))));
      else if (!/-(wal|shm)$|\.sqlite\.checked$|bridge-port|^library\.lock$/.test(entry.name)) files.set(path, readFileSync(join(root, path)));
    }
  };
  for (const folder of [DATA, CONFIG]) if (existsSync(join(root, folder))) walk(folder);
  return files;
}

// A program over a copy of the baseline, with `damage` done to its folders before it starts.
async function startDamaged(damage) {
  const app = new RunningApp();
  for (const folder of [DATA, "config"]) cpSync(join(baseline, folder), join(app.root, folder), { recursive: true });
  damage(app.root);
  const before = snapshot(app.root);
  await app.start();
  return { app, before };
}

// The one file beside `file` named "<name>.damaged-<time>".
function keptBeside(root, file) {
  const folder = join(root, file, "..");
  const name = file.slice(file.lastIndexOf("/") + 1);
  const kept = readdirSync(folder).filter((f) => f.startsWith(name + ".damaged-") && /\.damaged-\d{8}T\d{6}Z(-\d+)?$/.test(f));
  assert.equal(kept.length, 1, "one kept copy of " + name + " in " + readdirSync(folder).join(", "));
  return join(folder, kept[0]);
}

// Everything but the damaged file (and what the program writes beside a library) is as it was.
function assertNothingElseChanged(root, before, damaged) {
  const after = snapshot(root);
  for (const [path, bytes] of before) {
    if (path === damaged) continue;
    assert.ok(after.has(path), path + " is still there");
    assert.ok(after.get(path).equals(bytes), path + " is unchanged");
  }
}

const halfOf = (text) => text.slice(0, Math.floor(text.length / 2));
const sql = (file, statements) => {
  const run = spawnSync("sqlite3", ["-bail", file], { input: statements, encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
};

// Each store: where it lives, a value of the wrong shape, a save, and which damaged texts that save
// refuses (the feature fails with its own error and the file stays as it is).
const STORES = [
  { file: DATA + "/onboarding-status.json", shape: { status: { completed: "yes", current_step: 3 } },
    save: ["complete_onboarding", { model: "gemma4:e4b" }],
    // A status is stored, if unreadable: the default record, not null.
    unread: async (app) => {
      const status = await app.call("get_onboarding_status");
      assert.equal(status.status, 200);
      assert.deepEqual([status.body.completed, status.body.current_step], [false, 1], JSON.stringify(status.body));
    } },
  { file: DATA + "/recording_preferences.json", shape: { preferences: { save_folder: 5, auto_save: "always" } },
    save: ["get_recording_preferences", {}, (prefs) => ["set_recording_preferences", { preferences: prefs }]] },
  { file: DATA + "/dictation-settings.json", shape: { settings: { enabled: "no", shortcut: 1 } },
    save: ["dictation_save_settings", { settingsInput: { enabled: false, shortcut: "Ctrl+Alt+K", pasteLastShortcut: "" } }] },
  { file: DATA + "/dictation-history.json", shape: { workspace: { entries: "none", replacements: 7 } },
    save: ["dictation_save_replacement", { heard: "mery", corrected: "Mary" }], refuses: () => /^Could not read dictation history: /,
    unread: async (app) => assert.match((await app.call("dictation_history")).body, /^Could not read dictation history: /) },
  { file: DATA + "/webhooks.json", shape: { endpoints: { url: "http://127.0.0.1:9/" } },
    save: ["webhook_save", { endpoint: { id: "", label: "Again", url: "http://127.0.0.1:9/hook", secret: "", autoSend: false } }],
    refuses: () => /^Failed to read webhook configuration: /,
    unread: async (app) => assert.match((await app.call("webhook_list")).body, /^Failed to read webhook configuration: /) },
  { file: DATA + "/vantiro.json", shape: { diarization_enabled: "on", diarization_selected_model: 3 },
    save: ["diarization_set_enabled", { enabled: true }] },
  { file: DATA + "/vantiro_credentials.json", shape: { auto_start_enabled: "sometimes" },
    save: ["vantiro_set_auto_start", { enabled: true }],
    refuses: (damage) => damage.name === "of the wrong shape" ? null : /^Failed to open credential store: / },
  { file: CONFIG + "/notifications.json", shape: { consent_given: "yes" }, ready: /Notification system initialized with default permissions/,
    setAside: true, save: ["get_notification_settings", {}, (settings) => ["set_notification_settings", { settings }]] },
  { file: CONFIG + "/settings.json", shape: { autoSummary: "sometimes" }, save: "page-store" },
];

async function saveAgain(app, save) {
  if (save === "page-store") {
    const rid = (await app.call("plugin:store|load", { path: "settings.json" })).body;
    assert.equal((await app.call("plugin:store|set", { rid, key: "autoSummary", value: false })).status, 200);
    return app.call("plugin:store|save", { rid });
  }
  let [command, args, then] = save;
  let answer = await app.call(command, args);
  if (then && answer.status === 200) {
    [command, args] = then(answer.body);
    answer = await app.call(command, args);
  }
  return answer;
}

const DAMAGES = [
  { name: "not valid JSON", text: (store, root) => halfOf(existsSync(join(root, store.file)) ? readFileSync(join(root, store.file), "utf8")
                                                                                       : JSON.stringify(store.shape, null, 2)) },
  { name: "of the wrong shape", text: (store) => JSON.stringify(store.shape, null, 2) },
  // What an interrupted plain write leaves: the settings are lost as much as with damaged text.
  { name: "empty (0 bytes)", text: () => "" },
  { name: "replaced by a folder", folder: true },
  { name: "replaced by a link to a file elsewhere", link: true },
];

for (const store of STORES) {
  for (const damage of DAMAGES) {
    const name = store.file.slice(store.file.lastIndexOf("/") + 1);
    const asideAtStart = damage.folder || damage.link || store.setAside;
    test(name + " " + damage.name + (asideAtStart ? " is set aside, reset and told once" : " is left as it is, told once and kept by a save"), async () => {
      let bad;
      const elsewhere = "home/notes.json";
      const { app, before } = await startDamaged((root) => {
        if (damage.folder) {
          rmSync(join(root, store.file), { force: true });
          mkdirSync(join(root, store.file, "inside"), { recursive: true });
          return;
        }
        if (damage.link) {
          mkdirSync(join(root, "home"), { recursive: true });
          writeFileSync(join(root, elsewhere), JSON.stringify(store.shape));
          rmSync(join(root, store.file), { force: true });
          symlinkSync(join(root, elsewhere), join(root, store.file));
          return;
        }
        bad = damage.text(store, root);
        writeFileSync(join(root, store.file), bad);
      });
      try {
        const notice = await app.call("take_startup_notice");
        assert.equal(notice.status, 200, JSON.stringify(notice.body));
        assert.equal(notice.body.library, null);
        if (asideAtStart) {
          assert.deepEqual(notice.body.settingsReset.map((r) => r.file), [name], app.log);
          assert.deepEqual(notice.body.settingsUnreadable, []);
          const kept = keptBeside(app.root, store.file);
          assert.equal(notice.body.settingsReset[0].keptAs, kept);
          if (damage.folder) assert.ok(statSync(join(kept, "inside")).isDirectory(), "the folder is kept as it was");
          else if (damage.link) assert.ok(lstatSync(kept).isSymbolicLink(), "the link itself is set aside");
          else assert.equal(readFileSync(kept, "utf8"), bad, "kept byte for byte");
        } else {
          assert.deepEqual(notice.body.settingsReset, [], app.log);
          assert.deepEqual(notice.body.settingsUnreadable.map((r) => r.file), [name], app.log);
          assert.ok(notice.body.settingsUnreadable[0].reason.length > 0);
          assert.equal(readFileSync(join(app.root, store.file), "utf8"), bad, "left as it is");
        }
        if (!asideAtStart && store.unread) await store.unread(app);
        const again = (await app.call("take_startup_notice")).body;
        assert.deepEqual([again.settingsReset, again.settingsUnreadable], [[], []], "told once");

        assertNothingElseChanged(app.root, before, asideAtStart ? store.file : null);
        if (damage.link) assert.equal(readFileSync(join(app.root, elsewhere), "utf8"), JSON.stringify(store.shape), "never written");

        // The notification manager starts in the background.
        if (store.ready) await app.waitForLog(store.ready);
        const refusal = !asideAtStart && store.refuses ? store.refuses(damage) : null;
        const saved = await saveAgain(app, store.save);
        if (refusal) {
          assert.equal(saved.status, 422, JSON.stringify(saved.body));
          assert.match(saved.body, refusal);
          assert.equal(readFileSync(join(app.root, store.file), "utf8"), bad, "the refused save leaves it as it is");
        } else {
          assert.equal(saved.status, 200, JSON.stringify(saved.body));
          JSON.parse(readFileSync(join(app.root, store.file), "utf8"));
          const kept = keptBeside(app.root, store.file);
          if (!damage.folder && !damage.link) assert.equal(readFileSync(kept, "utf8"), bad, "kept byte for byte");
          if (!asideAtStart) {
            const told = (await app.call("take_startup_notice")).body.settingsReset;
            assert.deepEqual(told, [{ file: name, keptAs: kept }], "the save says where the file as it was is kept");
          }
        }
        const meetings = await app.call("api_get_meetings");
        assert.deepEqual(meetings.body.map((m) => m.title), ["Quarterly planning"]);
      } finally {
        await app.stop();
      }
    });
  }
}

const LIBRARY = DATA + "/meeting_minutes.sqlite";
const library = (page) => page.getByRole("region", { name: "Your meeting library could not be opened" });

const LIBRARY_DAMAGES = [
  { name: "truncated to half", problem: "damaged", damage: (file) => truncateSync(file, Math.floor(statSync(file).size / 2)) },
  { name: "overwritten with garbage", problem: "damaged", damage: (file) => {
    const bytes = readFileSync(file);
    bytes.fill(0x5a, 0, 100);
    writeFileSync(file, bytes);
  } },
  { name: "damaged in a middle page", problem: "damaged", damage: (file) => {
    const bytes = readFileSync(file);
    const pageSize = bytes.readUInt16BE(16);
    const last = Math.floor(bytes.length / pageSize) - 1;
    bytes.fill(0xa5, last * pageSize, last * pageSize + 64);
    writeFileSync(file, bytes);
  } },
  { name: "of another shape", problem: "damaged", damage: (file) => {
    rmSync(file);
    sql(file, "CREATE TABLE meetings (id INTEGER, notes BLOB); INSERT INTO meetings VALUES (1, x'00');");
  } },
  { name: "of another program", problem: "damaged", told: /another program's database, not a meeting library \(its tables: moz_places\)/,
    damage: (file) => {
      rmSync(file);
      sql(file, "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT); INSERT INTO moz_places (url) VALUES ('x');");
    } },
  { name: "empty", problem: "empty", damage: (file) => writeFileSync(file, "") },
  { name: "of a newer program", problem: "unopened", damage: (file) => {
    sql(file, "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) " +
              "VALUES (99990101000000, 'later', 1, x'00', 0);");
  } },
];

for (const damage of LIBRARY_DAMAGES) {
  test("a library " + damage.name + " is told on the start page and a new one is offered", async () => {
    let bad;
    const { app, before } = await startDamaged((root) => {
      damage.damage(join(root, LIBRARY));
      bad = readFileSync(join(root, LIBRARY));
    });
    let context;
    try {
      context = await launchBrowser(app);
      const { page, errors } = await openPage(context, app.bridge.info.url);
      await library(page).waitFor();
      const moved = damage.problem !== "unopened";
      const text = await eventually(async () => {
        const shown = await library(page).textContent();
        if (damage.problem === "empty") assert.match(shown, /The library file was empty \(0 bytes\)/);
        if (damage.problem === "damaged") assert.match(shown, /The library file is damaged and cannot be read: /);
        if (damage.told) assert.match(shown, damage.told);
        if (damage.problem === "unopened") assert.match(shown, /could not open the library file .*The file was left as it is\./);
        return shown;
      });
      if (damage.name === "truncated to half") await screenshots(page, "library-damaged");
      if (damage.problem === "unopened") await screenshots(page, "library-unopened");

      if (moved) {
        const kept = keptBeside(app.root, LIBRARY);
        assert.ok(text.includes(kept), "the page names the kept file");
        assert.ok(readFileSync(kept).equals(bad), "kept byte for byte");
        assert.equal(existsSync(join(app.root, LIBRARY)), false);
        await page.getByRole("button", { name: "Start a new library" }).click();
        // Onboarding was completed before: the recorder opens on the new, empty library.
        await page.getByRole("button", { name: "Start recording" }).waitFor();
        await eventually(async () => assert.equal((await app.call("check_first_launch")).body, false));
        await eventually(async () => assert.deepEqual((await app.call("api_get_meetings")).body, []));
        assert.ok(readFileSync(kept).equals(bad), "the new library leaves the kept file alone");
      } else {
        assert.ok(readFileSync(join(app.root, LIBRARY)).equals(bad), "left as it is");
        await page.getByRole("button", { name: "Try again" }).click();
        await page.getByRole("alert").filter({ hasText: "The library still could not be opened: " }).waitFor();
      }
      assertNothingElseChanged(app.root, before, LIBRARY);
      assert.deepEqual(errors.filter((e) => !/invoke\/initialize_fresh_database/.test(e)), []);
    } finally {
      await context?.close();
      await app.stop();
    }
  });
}

test("the start page says once which settings were reset and which were left unread, over the recorder", async () => {
  const { app } = await startDamaged((root) => {
    writeFileSync(join(root, DATA, "recording_preferences.json"), '{"preferences": {"save_folder": 5}}');
    rmSync(join(root, CONFIG, "notifications.json"), { force: true });
    symlinkSync("notifications.json", join(root, CONFIG, "notifications.json"));
    rmSync(join(root, DATA, "bridge-port"), { force: true });
    mkdirSync(join(root, DATA, "bridge-port"));
  });
  let context;
  try {
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    const notice = page.getByRole("status", { name: "Settings reset" });
    await notice.filter({ hasText: "notification settings" }).waitFor();
    const unread = page.getByRole("status", { name: "Settings not read" });
    await eventually(async () => {
      const text = await notice.textContent();
      assert.match(text, /Some settings could not be read and are back to their defaults: (notification settings, the address the pages were opened at|the address the pages were opened at, notification settings)\./);
      assert.match(text, /notifications\.json\.damaged-\d{8}T\d{6}Z/);
      assert.match(text, /bridge-port\.damaged-\d{8}T\d{6}Z/);
      const left = await unread.textContent();
      assert.match(left, /Some settings could not be read and were left as they are: recording preferences\./);
      assert.match(left, /recording_preferences\.json: the value of "preferences" could not be read: invalid type: integer `5`/);
    });
    assert.ok(lstatSync(keptBeside(app.root, CONFIG + "/notifications.json")).isSymbolicLink(), "the loop itself is kept");
    assert.ok(statSync(keptBeside(app.root, DATA + "/bridge-port")).isDirectory(), "the folder is kept");
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    await screenshots(page, "settings-reset");
    for (const shown of [notice, unread]) await shown.getByRole("button", { name: "Dismiss" }).click();
    const hidden = (name) => page.getByRole("status", { name, includeHidden: true }).textContent();
    await eventually(async () => assert.deepEqual([await hidden("Settings reset"), await hidden("Settings not read")], ["", ""]));
    await page.reload();
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    assert.deepEqual([await hidden("Settings reset"), await hidden("Settings not read")], ["", ""], "told once");
    assert.deepEqual(errors, []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

test("a damaged secret key file is set aside for a new key, and the start page names the keys to enter again", async () => {
  const app = new RunningApp();
  for (const folder of [DATA, "config"]) cpSync(join(baseline, folder), join(app.root, folder), { recursive: true });
  const saveKey = (apiKey) => app.call("api_save_model_config", { provider: "openai", model: "gpt-4o-mini", whisperModel: "large-v3",
                                                                  apiKey, ollamaEndpoint: null });
  let context;
  try {
    await app.start();
    assert.equal((await saveKey("sk-before-damage")).status, 200);
    const transcription = await app.call("api_save_transcript_config", { provider: "deepgram", model: "nova-2", apiKey: "dg-before" });
    assert.equal(transcription.status, 200, JSON.stringify(transcription.body));
    const bad = randomBytes(7);
    writeFileSync(join(app.root, DATA, "secret.key"), bad);
    await app.restart();

    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    const notice = page.getByRole("status", { name: "Stored keys lost" });
    await notice.filter({ hasText: "OpenAI key for summaries, Deepgram key for transcription" }).waitFor();
    const kept = keptBeside(app.root, DATA + "/secret.key");
    assert.ok(readFileSync(kept).equals(bad), "kept byte for byte");
    assert.ok((await notice.textContent()).includes(kept.slice(kept.lastIndexOf("/") + 1)), "names the kept file");
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    await screenshots(page, "keys-lost");

    assert.equal((await app.call("api_get_api_key", { provider: "openai" })).body, "");
    const saved = await saveKey("sk-after-damage");
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    assert.equal((await app.call("api_get_api_key", { provider: "openai" })).body, "sk-after-damage");
    assert.equal(statSync(join(app.root, DATA, "secret.key")).size, 32);

    await notice.getByRole("button", { name: "Dismiss" }).click();
    await page.reload();
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    assert.equal(await page.getByRole("status", { name: "Stored keys lost", includeHidden: true }).textContent(), "", "told once");
    assert.deepEqual(errors, []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

test("writing for a meeting the library does not have names the meeting, not SQLite's constraint", async () => {
  const { app } = await startDamaged(() => {});
  try {
    const cases = [
      ["api_save_meeting_notes", { meetingId: "meeting-gone", notesMarkdown: "x" }, "Failed to save meeting notes: No meeting with id meeting-gone"],
      ["api_create_action_item", { meetingId: "meeting-gone", text: "Call back", owner: null, dueDate: null },
       "Failed to create action item: No meeting with id meeting-gone"],
    ];
    for (const [command, args, text] of cases) {
      const answer = await app.call(command, args);
      assert.equal(answer.status, 422, command);
      assert.equal(answer.body, text, command);
    }
  } finally {
    await app.stop();
  }
});
