// Webhooks in a real browser against a real vantiro_log and a loopback receiver that checks every
// signature: endpoints are added, tested (with what the receiver answered), edited without ever
// showing the secret, set to send automatically and deleted in the settings; a meeting's page
// sends it by hand; and a meeting whose summary is written goes to the auto-send endpoint only.
// Each state is photographed in both themes at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { RunningApp, launchBrowser, openPage, watchPolicyViolations, eventually } from "./harness.mjs";
import { openSettingsView } from "./settings_view.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";
import { SummaryFake } from "./summary_fake.mjs";
import { WebhookReceiver } from "./webhook_receiver.mjs";

const SECRET = "whsec-browser-secret";
const receiver = new WebhookReceiver(SECRET);
const hosted = new SummaryFake();
const app = new RunningApp({ env: { VANTIRO_OPENAI_BASE_URL: "" } });
let context;

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await Promise.all([receiver.start(), hosted.start()]);
  app.extraEnv.VANTIRO_OPENAI_BASE_URL = hosted.url;
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
  await Promise.all([receiver.stop(), hosted.stop()]);
});

const pageUrl = (path) => app.origin + path + "#token=" + app.bridge.info.token;
const storedFile = () => readFileSync(join(app.dataDir, "webhooks.json"), "utf8");

// A refused command (the ftp address, the absent Ollama) shows as a failed load: it is expected.
async function clean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
  assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
}

async function until(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("never happened: " + what + "\n" + app.log);
    await sleep(50);
  }
}

test("webhooks are added, tested, edited, switched and deleted in the settings", async () => {
  receiver.statuses.set("/down", 503);
  const { page, errors } = await openPage(context, pageUrl("/settings.html"));
  try {
    await openSettingsView(page, "Webhooks");
    const section = page.getByRole("region", { name: "Webhooks" });
    await section.getByText(/^No webhooks yet\./).waitFor();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("link", { name: "Webhooks" }).click();
    await screenshots(page, "settings-webhooks-empty", { of: section });

    await section.getByRole("button", { name: "Add webhook" }).click();
    const form = section.getByRole("form", { name: "New webhook" });
    await form.getByRole("textbox", { name: "Name", exact: true }).fill("Team notes");
    await form.getByRole("textbox", { name: "Address" }).fill(receiver.url("/notes"));
    await form.getByLabel("Signing secret").fill(SECRET);
    await form.getByRole("button", { name: "Add header" }).click();
    await form.getByRole("textbox", { name: "Header 1 name" }).fill("Authorization");
    await form.getByRole("textbox", { name: "Header 1 value" }).fill("Bearer browser-header-token");
    await form.getByRole("checkbox", { name: "Transcript lines with speakers and times" }).check();

    // A test from the form, before anything is stored.
    await form.getByRole("button", { name: "Send test" }).click();
    const formResult = form.getByRole("status", { name: "Test delivery result" });
    await formResult.getByText("Delivered (200 OK), 1 attempt").waitFor();
    const test1 = receiver.at("/notes")[0];
    assert.equal(test1.signed, true);
    assert.equal(test1.headers["x-vantiro-event"], "webhook.test");
    assert.equal(test1.headers.authorization, "Bearer browser-header-token");
    await screenshots(page, "settings-webhooks-new", { of: section });

    await form.getByRole("button", { name: "Save webhook" }).click();
    const list = section.getByRole("list", { name: "Webhooks" });
    const notes = list.getByRole("listitem", { name: "Webhook Team notes" });
    await notes.getByText("Signed").waitFor();
    assert.ok(!storedFile().includes(SECRET), "the secret is stored protected");
    assert.ok(!storedFile().includes("browser-header-token"), "header values are stored protected");

    // A second receiver that is down, not sent automatically; its test says what went wrong.
    await section.getByRole("button", { name: "Add webhook" }).click();
    const second = section.getByRole("form", { name: "New webhook" });
    await second.getByRole("textbox", { name: "Name", exact: true }).fill("Archive");
    await second.getByRole("textbox", { name: "Address" }).fill("ftp://archive.example/meetings");
    await second.getByRole("button", { name: "Save webhook" }).click();
    await second.getByRole("alert").getByText("Webhook URL must use http or https, got 'ftp'").waitFor();
    // Plain http to another computer: said once, beside the address; not for this computer.
    const unencrypted = second.getByText(/^This address is not encrypted/);
    await second.getByRole("textbox", { name: "Address" }).fill("http://192.168.1.20:8080/meetings");
    await unencrypted.waitFor();
    assert.equal(await unencrypted.count(), 1);
    await screenshots(page, "webhook-unencrypted-address", { of: second });
    await second.getByRole("textbox", { name: "Address" }).fill(receiver.url("/down"));
    await unencrypted.waitFor({ state: "detached" });
    await second.getByRole("checkbox", { name: "Send every meeting automatically once its summary is ready" }).uncheck();
    await second.getByRole("button", { name: "Save webhook" }).click();
    const archive = list.getByRole("listitem", { name: "Webhook Archive" });
    await archive.waitFor();
    await archive.getByRole("button", { name: "Send test to Archive" }).click();
    await archive.getByRole("status", { name: "Test delivery result" })
      .getByText("Not delivered: the receiver answered 503 Service Unavailable after 3 attempts").waitFor({ timeout: 30000 });
    assert.equal(receiver.at("/down").length, 3);
    assert.equal(new Set(receiver.at("/down").map((d) => d.headers["x-vantiro-delivery"])).size, 1, "one id across retries");
    await notes.getByRole("button", { name: "Send test to Team notes" }).click();
    await notes.getByRole("status", { name: "Test delivery result" }).getByText("Delivered (200 OK), 1 attempt").waitFor();
    await screenshots(page, "settings-webhooks-list", { of: section });

    // Editing shows that a secret is set, never the secret; saved unchanged, it still signs.
    await notes.getByRole("button", { name: "Edit Team notes" }).click();
    const edit = section.getByRole("form", { name: "Edit webhook" });
    await edit.getByText("Secret set").waitFor();
    assert.ok(!(await page.content()).includes(SECRET), "the page never holds the secret");
    await screenshots(page, "settings-webhooks-edit", { of: section });
    await edit.getByRole("textbox", { name: "Name", exact: true }).fill("Team notes (main)");
    await edit.getByRole("button", { name: "Save webhook" }).click();
    const renamed = list.getByRole("listitem", { name: "Webhook Team notes (main)" });
    await renamed.getByRole("button", { name: "Send test to Team notes (main)" }).click();
    await renamed.getByRole("status", { name: "Test delivery result" }).getByText("Delivered (200 OK), 1 attempt").waitFor();
    assert.equal(receiver.at("/notes").at(-1).signed, true, "the kept secret still signs");

    // The auto-send switch in the list, then a delete that asks first.
    const auto = archive.getByRole("checkbox", { name: "Send automatically when a meeting's summary is ready" });
    await auto.check();
    await section.getByText("Meetings will be sent automatically.").waitFor();
    await auto.uncheck();
    await section.getByText("Meetings will no longer be sent automatically.").waitFor();
    const availability = await app.call("webhook_availability");
    assert.deepEqual(availability.body, { enabled: true, autoSendCount: 1, totalCount: 2 });

    await archive.getByRole("button", { name: "Delete Archive" }).click();
    await archive.getByRole("group", { name: "Delete Archive" }).getByRole("button", { name: "Delete webhook" }).click();
    await section.getByText("Webhook deleted.").waitFor();
    await eventually(async () => assert.equal(await list.getByRole("listitem").count(), 1));
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("a meeting is sent by hand from its page, and to the auto-send webhook once its summary is written", async () => {
  // A second endpoint that receives meetings only by hand.
  const saved = await app.call("webhook_save", { endpoint: { id: "", label: "By hand", url: receiver.url("/manual"), secret: SECRET, autoSend: false } });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const meetingId = await saveMeeting(app, "Budget review", segments(LINES));
  // Linked to an appointment: its receivers learn which one, and who attended.
  for (const [command, args] of [["api_set_meeting_calendar_event", { eventKey: "appointment:apt-42", meetingLink: "https://meet.example.org/b" }],
                                 ["api_set_meeting_participants", { participants: ["Anna", "Bob"] }]]) {
    const linked = await app.call(command, { meetingId, ...args });
    assert.equal(linked.status, 200, JSON.stringify(linked.body));
  }

  const { page, errors } = await openPage(context, pageUrl("/meeting-details.html?id=" + encodeURIComponent(meetingId)));
  try {
    // Sending by hand is one of the meeting's tools.
    await page.getByRole("tablist", { name: "Meeting tools" }).getByRole("tab", { name: "Send to webhook" }).click();
    const panel = page.getByRole("tabpanel", { name: "Send to webhook" });
    await panel.getByText("To Team notes (main), By hand, as the meeting is stored now.").waitFor();
    await eventually(async () =>
      assert.equal(await page.locator(".meeting-head").getByRole("button", { name: "Send to webhook" }).count(), 0));
    await screenshots(page, "meeting-send-webhook");
    const before = receiver.deliveries.length;
    await panel.getByRole("button", { name: "Send to webhook" }).click();
    const outcome = panel.getByRole("status", { name: "Webhook delivery" });
    await outcome.getByText("Sent.").waitFor();
    await outcome.getByText("Delivered (200 OK), 1 attempt").first().waitFor();
    await screenshots(page, "meeting-send-webhook-sent");
    const sent = receiver.deliveries.slice(before);
    assert.deepEqual(sent.map((d) => d.path).sort(), ["/manual", "/notes"]);
    for (const d of sent) {
      assert.equal(d.signed, true);
      assert.equal(d.body.event, "meeting.completed");
      assert.equal(d.body.meeting.id, meetingId);
      assert.equal(d.body.meeting.segmentCount, 3);
      assert.equal(d.body.vantiro.appointmentId, "apt-42");
      assert.deepEqual(d.body.vantiro.attendeeNames, ["Anna", "Bob"]);
    }
    assert.equal(sent.find((d) => d.path === "/notes").body.transcript.segments[1].speaker, "Bob");
    await clean(page, errors);
  } finally {
    await page.close();
  }

  // A written summary reaches the auto-send endpoint by itself, and only that one.
  const config = await app.call("api_save_model_config", { provider: "openai", model: "gpt-4o-mini", whisperModel: "large-v3",
                                                           apiKey: "sk-hosted-test", ollamaEndpoint: null });
  assert.equal(config.status, 200, JSON.stringify(config.body));
  const manualBefore = receiver.at("/manual").length;
  const notesBefore = receiver.at("/notes").length;
  const started = await app.call("api_process_transcript", { model: "openai", modelName: "gpt-4o-mini",
    text: LINES.map(([s, t]) => s + ": " + t).join("\n"), meetingId, templateId: "standard_meeting" });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  await until(() => receiver.at("/notes").length > notesBefore, "the auto-send delivery");
  const auto = receiver.at("/notes").at(-1);
  assert.equal(auto.signed, true);
  assert.equal(auto.body.meeting.id, meetingId);
  assert.equal(auto.body.summary.status, "completed");
  assert.equal(auto.body.vantiro.appointmentId, "apt-42");
  assert.deepEqual(auto.body.vantiro.attendeeNames, ["Anna", "Bob"]);
  assert.equal(receiver.at("/manual").length, manualBefore, "the by-hand endpoint is left alone");
  assert.ok(!app.log.includes(receiver.url("/notes")), "the log names hosts, not whole addresses");
});
