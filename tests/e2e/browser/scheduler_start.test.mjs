// The meeting scheduler follows the account, whatever page is open: it runs from the launch when an
// account is stored, stops at sign-out and starts again at sign-in, with no page asking for it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { RunningApp } from "./harness.mjs";
import { API_KEY, USER_ID, VantiroService } from "./vantiro_service.mjs";

const service = new VantiroService();
const app = new RunningApp();

before(async () => {
  await service.start();
  app.extraEnv.VANTIRO_API_BASE_URL = service.url;
  // The account is stored before the program starts.
  writeFileSync(join(app.folder("appdata"), "vantiro_credentials.json"), JSON.stringify({ api_key: API_KEY, user_id: USER_ID }));
  await app.start();
});

after(async () => {
  await app.stop();
  await service.stop();
});

async function running(expected, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const answer = await app.call("vantiro_is_scheduler_running");
    if (answer.body === expected) return;
    if (Date.now() > deadline) throw new Error("never happened: " + what + "\n" + app.log);
    await sleep(50);
  }
}

test("the scheduler runs for a stored account from the launch, stops at sign-out and starts at sign-in", async () => {
  await running(true, "the scheduler to start at launch");
  assert.equal((await app.call("vantiro_disconnect")).status, 200);
  await running(false, "the scheduler to stop at sign-out");
  const connected = await app.call("vantiro_connect", { apiKey: API_KEY });
  assert.equal(connected.status, 200, JSON.stringify(connected.body));
  assert.equal(connected.body.connected, true);
  await running(true, "the scheduler to start at sign-in");
});
