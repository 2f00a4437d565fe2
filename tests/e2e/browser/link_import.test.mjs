// "Import a link" on the meetings page, in a real browser against a real vantiro_log that runs the
// system's yt-dlp: a small media file on a loopback web server (the downloader's generic
// extractor takes a direct file link) becomes a meeting transcribed by the cloud fake.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually } from "./harness.mjs";

const HEARD = "and so my fellow americans";
const app = new RunningApp();
const cloud = new CloudTranscriptionFake(HEARD);
let context;
let media;
let web;
let stalled = [];

before(async () => {
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                    protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
          "customTranscriptConfig = '" + endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  const file = join(app.folder("media"), "talk.m4a");
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac", "-b:a", "64k", file],
                        { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  media = readFileSync(file);
  web = createServer((req, res) => {
    if (req.url === "/talk.m4a") {
      res.writeHead(200, { "Content-Type": "audio/mp4", "Content-Length": media.length });
      res.end(media);
    } else if (req.url === "/stalls.m4a") {
      // Answers nothing: the downloader waits until it is stopped.
      stalled.push(res);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => web.listen(0, "127.0.0.1", resolve));
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  for (const res of stalled) res.destroy();
  await new Promise((resolve) => web?.close(resolve));
  await app.stop();
  await cloud.stop();
});

const meetingsUrl = () => app.origin + "/meetings.html#token=" + app.bridge.info.token;
const link = (path) => "http://127.0.0.1:" + web.address().port + path;

test("a link's audio is downloaded and imported as a meeting with its own title", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.getByLabel("Link to import").fill(link("/talk.m4a"));
    await page.getByRole("status", { name: "Proposed title" }).filter({ hasText: "talk" }).waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: "Import link" }).click();
    await page.getByRole("status", { name: "Link import state" }).filter({ hasText: "Imported talk." }).waitFor({ timeout: 120000 });
    await page.getByRole("list", { name: "Meetings" }).getByRole("link", { name: "talk" }).waitFor();
    assert.match(app.sql("SELECT transcript FROM transcripts"), new RegExp(HEARD));
    await eventually(async () => assert.equal((await app.call("is_import_in_progress_command")).body, false));
    const shot = screenshotPath("meetings-import-link.png");
    if (shot) await page.screenshot({ path: shot, fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a stalled download can be cancelled and a bad link is refused", async () => {
  const refused = await app.call("start_url_import_command", { url: "ftp://127.0.0.1/x.m4a" });
  assert.equal(refused.status, 422);
  assert.equal(refused.body, "Only http and https links are supported.");
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.getByLabel("Link to import").fill(link("/stalls.m4a"));
    await page.getByLabel("Title of the new meeting").fill("Never");
    // Cancel is pressed before the start has reached the back end: it must still stop the import.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(/\/invoke\/start_url_import_command$/, async (route) => { await held; await route.continue(); });
    const asked = page.waitForRequest((r) => r.url().endsWith("/invoke/start_url_import_command"));
    await page.getByRole("button", { name: "Import link" }).click();
    await page.getByRole("button", { name: "Cancel import" }).first().click();
    await asked;
    release();
    await page.getByRole("alert", { name: "Link import result" }).filter({ hasText: "The import was cancelled; nothing was kept." }).waitFor({ timeout: 30000 });
    assert.equal(app.sql("SELECT count(*) FROM meetings WHERE title = 'Never'").trim(), "0");
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("a link whose site cannot be reached is told in plain words, the downloader's text under Details", async () => {
  // Nothing listens on the port a closed server had: as a site offline, the connection is refused.
  const closed = createServer();
  await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
  const port = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 900, height: 700 } });
  try {
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await page.getByLabel("Link to import").fill("http://127.0.0.1:" + port + "/talk.m4a");
    await page.getByRole("button", { name: "Import link" }).click();
    const result = page.getByRole("alert", { name: "Link import result" });
    await result.locator("p").first().filter({
      hasText: "The link could not be downloaded: its site could not be reached. Check the internet connection, then try again.",
    }).waitFor({ timeout: 60_000 });
    assert.match(await result.locator("details pre").textContent(), /^Download failed: .*(Connection refused|Errno 111)/s);
    const shot = screenshotPath("meetings-link-unreachable-900x700.png");
    if (shot) await page.screenshot({ path: shot, fullPage: true });
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});
