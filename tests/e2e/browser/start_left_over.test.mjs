// What the start left for the person to decide, in chromium against the real program: folders in
// the recordings folder that look like an unfinished recording but that the program did not make,
// and a webhook whose stored secret can no longer be read. The start page names both; the webhook
// says it needs its secret until it is entered again. A meeting stored with a folder of the
// person's own says why its recording does not play.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
let context;
let left;

before(async () => {
  await app.start();
  await app.initializeDatabase();
  const saved = await app.call("webhook_save", { endpoint: { id: "team", label: "Team notes", url: "http://127.0.0.1:9/hook",
                                                             secret: "s3cret-value" } });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  // No longer what the key sealed: the stored secret cannot be read back.
  const file = join(app.dataDir, "webhooks.json");
  const stored = JSON.parse(readFileSync(file, "utf8"));
  const secret = stored.endpoints[0].secret;
  const at = secret.length - 6;
  stored.endpoints[0].secret = secret.slice(0, at) + (secret[at] === "A" ? "B" : "A") + secret.slice(at + 1);
  writeFileSync(file, JSON.stringify(stored, null, 2));
  left = join(app.root, "home", "Music", "vantiro-log-recordings", "Standup_2026-01-05_09-00");
  mkdirSync(join(left, "drafts"), { recursive: true });
  mkdirSync(join(left, "old"), { recursive: true });
  await app.restart();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

test("the start page names the folders it left and the webhook that needs its secret again", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  const folders = page.getByRole("status", { name: "Folders left in place" });
  await folders.filter({ hasText: left }).waitFor();
  const keys = page.getByRole("status", { name: "Stored keys lost" });
  await keys.filter({ hasText: "the signing secret of the webhook \u201cTeam notes\u201d" }).waitFor();
  assert.ok((await keys.textContent()).includes("not sent"), await keys.textContent());
  await page.getByRole("button", { name: "Start recording" }).waitFor();
  await screenshots(page, "start-left-over");
  await folders.getByRole("button", { name: "Dismiss" }).click();
  await page.getByRole("status", { name: "Folders left in place", includeHidden: true }).filter({ hasText: left }).waitFor({ state: "detached" });

  const settings = await openPage(context, app.origin + "/settings.html#token=" + app.bridge.info.token);
  const section = settings.page.getByRole("region", { name: "Webhooks" });
  await settings.page.getByRole("navigation", { name: "Settings sections" }).getByRole("link", { name: "Webhooks" }).click();
  const entry = section.getByRole("listitem", { name: "Webhook Team notes" });
  await entry.getByText("Needs its secret").waitFor();
  await entry.getByText("until then meetings are not sent to it").waitFor();
  await screenshots(settings.page, "settings-webhook-needs-secret", { of: section });
  assert.deepEqual(errors, []);
  assert.deepEqual(settings.errors, []);
});

test("a meeting whose folder the program did not make says why its recording does not play", async () => {
  const folder = join(app.root, "home", "project");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "audio.mp4"), "not the program's");
  const saved = await app.call("api_save_transcript", { meetingTitle: "Project call", transcripts: [], folderPath: folder });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const url = app.origin + "/meeting-details.html?id=" + encodeURIComponent(saved.body.meeting_id) + "#token=" + app.bridge.info.token;
  const { page, errors } = await openPage(context, url);
  await page.getByText("No recording can be played from").filter({ hasText: folder }).waitFor();
  assert.equal(await page.getByRole("region", { name: "Meeting recording" }).count(), 0);
  await screenshots(page, "meeting-foreign-folder");
  assert.deepEqual(errors, []);
});
