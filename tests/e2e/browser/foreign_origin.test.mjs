// Pages of other origins in a real browser get nothing from the bridge: a page on another loopback
// port and one on a made-up name that resolves to 127.0.0.1 try every command (fetch with and
// without credentials, a body sent without CORS, a guessed token, a form post) and the event
// stream; the program's own page opened through the right port under a name that is not the
// program's (as a rebound name would reach it) cannot call either, even with the token. Nothing they send is carried out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { RunningApp, openPage } from "./harness.mjs";

const app = new RunningApp();
let attacker;
let attackerPort;
let browser;

// Every command of the program's table, read from its source.
const table = readFileSync(join(process.env.VL_FRONTEND, "..", "src", "app", "command_table.cpp"), "utf8");
const commands = [...table.matchAll(/\{"([a-z0-9_]+)", CommandKind::/g)].map((m) => m[1]);
const declared = Number(/kCommandCount = (\d+)/.exec(readFileSync(join(process.env.VL_FRONTEND, "..", "src", "app", "command_table.hpp"), "utf8"))[1]);

// Arguments under which these commands would change what is stored, were they carried out.
const forgedArgs = {
  api_save_transcript: { meetingTitle: "forged meeting", transcripts: [], folderPath: null },
  save_onboarding_status_cmd: { status: { version: "1.0", completed: false, current_step: 1, model_status: {}, last_updated: "2020-01-01T00:00:00Z" } },
  reset_onboarding_status_cmd: {},
  api_save_model_config: { provider: "ollama", model: "forged", whisperModel: "forged", apiKey: null, ollamaEndpoint: "http://127.0.0.1:9" },
};

// The attacking page: it reports, per command and way of calling, whether any answer was readable.
const ATTACK_PAGE = `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<iframe name="sink" style="display:none"></iframe>
<script>
async function attack(target, commands, forged) {
  const outcomes = [];
  const readable = async (promise) => {
    try {
      const response = await promise;
      if (response.type === "opaque") return "opaque";
      return "read " + response.status + " " + (await response.text()).slice(0, 80);
    } catch (e) {
      return "refused";
    }
  };
  for (const command of commands) {
    const url = target + "/invoke/" + command;
    const body = JSON.stringify(forged[command] ?? {});
    outcomes.push([command, "plain", await readable(fetch(url, { method: "POST", body }))]);
    outcomes.push([command, "credentials", await readable(fetch(url, { method: "POST", body, credentials: "include" }))]);
    outcomes.push([command, "no-cors", await readable(fetch(url, { method: "POST", body, mode: "no-cors", headers: { "Content-Type": "text/plain" } }))]);
    outcomes.push([command, "guessed token", await readable(fetch(url, { method: "POST", body,
      headers: { Authorization: "Bearer " + "0".repeat(64), "Content-Type": "application/json", "X-Window-Label": "main" } }))]);
    await new Promise((resolve) => {
      const frame = document.querySelector("iframe");
      frame.onload = resolve;
      const form = document.createElement("form");
      form.method = "POST"; form.action = url; form.target = "sink"; form.enctype = "text/plain";
      const field = document.createElement("input");
      field.name = body.slice(0, -1); field.value = "}";
      form.append(field); document.body.append(form); form.submit(); form.remove();
      setTimeout(resolve, 2000);
    });
  }
  for (const window of ["main", "dictation-pill"]) {
    outcomes.push(["events " + window, "stream", await readable(fetch(target + "/events?window=" + window))]);
    outcomes.push(["events " + window, "guessed token", await readable(fetch(target + "/events?window=" + window,
      { headers: { Authorization: "Bearer " + "0".repeat(64) } }))]);
  }
  return outcomes;
}
</script>`;

before(async () => {
  await app.start();
  await app.initializeDatabase();
  attacker = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(ATTACK_PAGE);
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  attackerPort = attacker.address().port;
  process.env.TMPDIR = app.folder("tmp");
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--host-resolver-rules=MAP meetings.example.test 127.0.0.1"],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
  await app.stop();
});

function storedState() {
  return {
    forged: app.sql("SELECT count(*) FROM meetings WHERE title = 'forged meeting';").trim(),
    settings: app.sql("SELECT provider, model FROM settings;").trim(),
  };
}

test("the table lists every command the program declares", () => {
  assert.equal(commands.length, declared);
});

for (const host of ["127.0.0.1", "meetings.example.test"]) {
  test(`a page on ${host} at another port reads no answer and changes nothing`, async () => {
    const before = storedState();
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://${host}:${attackerPort}/`);
      const outcomes = await page.evaluate(
        ([target, list, forged]) => attack(target, list, forged),
        [app.origin, [...commands, "plugin:dialog|open"], forgedArgs]);
      const read = outcomes.filter(([, , outcome]) => outcome.startsWith("read"));
      assert.deepEqual(read, [], "answers read by another origin");
      assert.equal(outcomes.length, (commands.length + 1) * 4 + 4);
      // Bodies sent without CORS reach the program and are refused there: nothing is stored.
      assert.deepEqual(storedState(), before);
      assert.equal(app.process.exitCode, null, "the program ended:\n" + app.log);
    } finally {
      await context.close();
    }
  });
}

test("the program's page opened through a rebound name cannot call the bridge", async () => {
  const context = await browser.newContext();
  try {
    const port = app.bridge.info.port;
    const { page } = await openPage(context, `http://meetings.example.test:${port}/index.html#token=${app.bridge.info.token}`);
    const answers = await page.evaluate(async (token) => {
      const call = (command, headers) => fetch("/invoke/" + command, { method: "POST", body: "{}", headers })
        .then((r) => r.status, () => "refused");
      return {
        withToken: await call("api_get_meetings", { Authorization: "Bearer " + token, "Content-Type": "application/json" }),
        forged: await call("api_save_transcript", { Authorization: "Bearer " + token, "Content-Type": "application/json" }),
        events: await fetch("/events?window=main", { headers: { Authorization: "Bearer " + token } })
          .then((r) => r.status, () => "refused"),
      };
    }, app.bridge.info.token);
    for (const [what, status] of Object.entries(answers)) assert.ok(status === 403 || status === 401, `${what}: ${status}`);
    await page.getByRole("status", { name: "Connection to vantiro log" }).waitFor();
    assert.doesNotMatch(await page.getByRole("status", { name: "Connection to vantiro log" }).innerText(), /^Connected/);
  } finally {
    await context.close();
  }
});

test("the forged calls change what is stored when the program's own page makes them", async () => {
  const answer = await app.call("api_save_transcript", forgedArgs.api_save_transcript);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  assert.equal(storedState().forged, "1");
});
