// The calendar page in a real browser against the real program and a loopback scheduling service:
// without an account one line leads to the account settings; with one, today's meetings list with
// join (through the program's link opener) and record, the meeting alerts start, a meeting starting
// now is recorded by itself with a notice on every page, announcements show as notices, colleagues'
// calendars and the searches answer, and a meeting's page uploads its transcript to an appointment
// (accepted, then refused). Each state is photographed in both themes at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, watchPolicyViolations, eventually } from "./harness.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";
import { API_KEY, USER_ID, VantiroService } from "./vantiro_service.mjs";

const service = new VantiroService();
const cloud = new CloudTranscriptionFake("hello");
const app = new RunningApp();
let context;
let opened;

const at = (seconds) => new Date(Date.now() + seconds * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
const event = (fields) => ({ origin: "local", attendees: [{ fullname: "Grace Hopper" }, { email: "ann@example.org" }], ...fields });

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await Promise.all([service.start(), cloud.start()]);
  // A link opener that only notes what it was given.
  const bin = app.folder("bin");
  opened = join(app.root, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  app.extraEnv.PATH = bin + ":" + process.env.PATH;
  app.extraEnv.VANTIRO_API_BASE_URL = service.url;
  await app.start();
  await app.initializeDatabase();
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                    protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
          "customTranscriptConfig = '" + endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  context = await launchBrowser(app);
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
  await Promise.all([service.stop(), cloud.stop()]);
});

const pageUrl = (path) => app.origin + path + "#token=" + app.bridge.info.token;
const signIn = () =>
  writeFileSync(join(app.dataDir, "vantiro_credentials.json"), JSON.stringify({ api_key: API_KEY, user_id: USER_ID }));

async function clean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
  assert.deepEqual(errors, []);
}

async function until(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error("never happened: " + what + "\n" + app.log);
    await sleep(50);
  }
}

test("without an account the calendar page says so in one line that leads to the account settings", async () => {
  const { page, errors } = await openPage(context, pageUrl("/index.html"));
  try {
    await page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: "Calendar" }).click();
    await page.waitForURL(/\/calendar\.html/);
    const line = page.getByText("Connect your vantiro account to see your meetings here");
    await line.waitFor();
    const account = page.getByRole("link", { name: "Settings → Account" });
    await eventually(async () => assert.equal(await account.getAttribute("href"), "/settings.html#account"));
    // In the page's own link colour, not the browser's.
    await eventually(async () => assert.equal(await account.evaluate((a) => getComputedStyle(a).color),
                                              await page.locator(".page-links a").first().evaluate((a) => getComputedStyle(a).color)));
    await eventually(async () => assert.equal(await page.getByRole("heading", { name: "Today" }).count(), 0));
    await screenshots(page, "calendar-not-connected");
    assert.equal(service.requests.length, 0, "nothing is asked of the service without an account");
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("today's meetings list with join and record; a meeting starting now is recorded with a notice on every page", async () => {
  signIn();
  const designEnd = at(1800);
  service.calendar = [
    event({ title: "Design review", appointmentId: "a-now", start: at(-60), end: designEnd, meetingLink: "https://meet.example.org/design" }),
    event({ title: "Team sync", appointmentId: "a-soon", start: at(60), end: at(1200) }),
    event({ title: "Partner call", origin: "google", start: at(-120), end: at(900) }),
    event({ title: "Planning", appointmentId: "a-plan", start: at(7200), end: at(9000), meetingLink: "https://meet.example.org/plan" }),
  ];
  const { page, errors } = await openPage(context, pageUrl("/calendar.html"));
  try {
    const today = page.getByRole("region", { name: "Today" });
    await today.getByText("Planning").waitFor();
    for (const title of ["Design review", "Team sync", "Partner call"]) await today.getByText(title, { exact: true }).waitFor();
    await page.getByRole("status", { name: "Meeting alerts" }).filter({ hasText: "Meeting alerts are on" }).waitFor();
    await eventually(async () => assert.equal((await app.call("vantiro_is_scheduler_running")).body, true));

    // The scheduler's first pass: the meeting that began a minute ago is recorded at once.
    const notices = page.getByRole("region", { name: "Meeting notices" });
    await notices.getByText("Recording started for Design review").waitFor();
    await until(async () => (await app.call("get_recording_state")).body.is_recording, "the recording to start");
    await eventually(async () => assert.equal((await app.call("get_recording_meeting_name")).body, "Design review"));
    // The speech engine is steered towards the meeting's title and its attendees' names.
    const names = "Design review, Grace Hopper, ann@example.org";
    await until(() => app.log.includes("Whisper context bias set (" + names.length + " chars)"), "the attendees to reach the speech engine");
    // The meeting's scheduled end reaches the automatic stop.
    await until(() => app.log.includes("Auto-stop: scheduled end set to " + Date.parse(designEnd)), "the scheduled end to be set");
    await notices.getByText("Team sync starts in a minute.").waitFor();
    await notices.getByText("Partner call is on your calendar now. Record it?").waitFor();
    await screenshots(page, "calendar-today");

    // Join opens the meeting's own link through the program's opener.
    await today.getByRole("button", { name: "Join Planning" }).click();
    await until(() => existsSync(opened) && readFileSync(opened, "utf8").includes("https://meet.example.org/plan"), "the link to open");
    // Record while one runs: refused in words, nothing else started.
    await today.getByRole("button", { name: "Record Team sync" }).click();
    await page.getByText("A recording is already running. Stop it on the recorder first.").waitFor();
    await clean(page, errors);
  } finally {
    await page.close();
  }

  // Every page says that the recording started; the recorder tells that the calendar started it.
  const meetings = await openPage(context, pageUrl("/meetings.html"));
  try {
    await meetings.page.getByRole("region", { name: "Meeting notices" }).getByText("Recording started for Design review").waitFor();
    await meetings.page.getByRole("link", { name: "Open the recorder" }).click();
    await meetings.page.waitForURL(/\/index\.html/);
    await meetings.page.getByText("Started by your calendar when the meeting began").waitFor();
    await screenshots(meetings.page, "recorder-started-by-calendar");
    await meetings.page.getByRole("region", { name: "Meeting notices" }).getByRole("button", { name: "Dismiss" }).first().click();
    await meetings.page.getByRole("button", { name: "Stop recording" }).click();
    // The stop opens the stored meeting.
    await meetings.page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    await eventually(async () => assert.equal((await app.call("get_recording_state")).body.is_recording, false));
    // The meeting is linked to the appointment that started it, with its attendees as its people.
    const id = new URL(meetings.page.url()).searchParams.get("id");
    await meetings.page.getByRole("group", { name: "Calendar" }).getByText("Appointment a-now").waitFor();
    assert.equal(app.sql("SELECT calendar_event_key FROM meetings WHERE id = '" + id.replaceAll("'", "''") + "'").trim(), "appointment:a-now");
    const people = JSON.parse(app.sql("SELECT participants FROM meetings WHERE id = '" + id.replaceAll("'", "''") + "'"));
    assert.ok(people.includes("Grace Hopper"), JSON.stringify(people));
    await meetings.page.getByRole("group", { name: "People" }).getByRole("listitem").filter({ hasText: "Grace Hopper" }).waitFor();
    // The recorder preloads the module pages, which needs the program's own window.
    await clean(meetings.page, meetings.errors.filter((e) => !e.includes("/invoke/vantiro_modules_prewarm")));
  } finally {
    await meetings.page.close();
  }
  const stopped = await app.call("vantiro_stop_scheduler");
  assert.equal(stopped.status, 200);
});

test("colleagues' calendars and the contact and conversation search answer from the service", async () => {
  // The alerts start again with this page: with auto-start off the meeting under way is offered, not recorded.
  assert.equal((await app.call("vantiro_set_auto_start", { enabled: false })).status, 200);
  service.scopes = [{ id: "p-2", name: "Grace Hopper" }, { id: USER_ID, name: "Me" }];
  service.people.set("p-2", [{ title: "Compiler office hours", start: at(86400), end: at(90000), origin: "google" }]);
  service.contacts = [{ id: "c1", firstName: "Ann", lastName: "Lee", email: "ann@example.org", crmCompany: { name: "Lee & Co" } }];
  service.conversations = [{ source: "email", id: "v1", contactName: "Ann Lee", lastMessagePreview: "See you on Friday", unreadCount: 2 }];
  const { page, errors } = await openPage(context, pageUrl("/calendar.html"));
  try {
    const colleagues = page.getByRole("region", { name: "Colleagues' calendars" });
    await colleagues.getByRole("checkbox", { name: "Grace Hopper" }).check();
    assert.equal(await colleagues.getByRole("checkbox", { name: "Me" }).count(), 0, "the user is not a colleague");
    await colleagues.getByRole("button", { name: "Show calendars" }).click();
    const list = colleagues.getByRole("list", { name: "Calendar events" });
    await list.getByText("Compiler office hours").waitFor();
    await list.getByText("Grace Hopper").first().waitFor();
    // The user's own events stand beside the colleague's, marked as the user's.
    await list.locator(".owner", { hasText: "You" }).first().waitFor();
    const asked = service.to("GET", "/calendar/v2/p-2");
    assert.ok(asked.length >= 1);

    const search = page.getByRole("region", { name: "Find a contact or conversation" });
    await search.getByRole("searchbox", { name: "Name, e-mail or company" }).fill("Lee");
    await search.getByRole("button", { name: "Search" }).click();
    await search.getByRole("list", { name: "Contacts" }).getByText("Ann Lee").waitFor();
    await search.getByRole("list", { name: "Contacts" }).getByText("ann@example.org \u00b7 Lee & Co").waitFor();
    await search.getByRole("list", { name: "Conversations" }).getByText("2 unread").waitFor();
    assert.equal(service.to("GET", "/crm").at(-1).query.get("searchTerm"), "Lee");
    await page.getByRole("region", { name: "Meeting notices" }).getByText("Design review is starting.").waitFor();
    assert.equal((await app.call("get_recording_state")).body.is_recording, false);
    await screenshots(page, "calendar-colleagues-and-search");
    await clean(page, errors);

    // A conversation found opens in the inbox, on its own page. Module pages need the program's own
    // window, so the route answers as the program does there.
    await page.route(/\/invoke\/vantiro_module_open_path$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: "null" }));
    const opening = page.waitForRequest((r) => r.url().endsWith("/invoke/vantiro_module_open_path"));
    await search.getByRole("button", { name: "Open the conversation with Ann Lee in the inbox" }).click();
    assert.deepEqual(JSON.parse((await opening).postData()), { module: "inbox", path: "/conversations?conversation=email:v1" });
    await page.waitForURL(/\/inbox\.html/);
    await page.getByRole("region", { name: "Inbox" }).waitFor();
  } finally {
    await page.close();
  }
});

test("a meeting's page uploads its transcript to an appointment, and says when the service refuses it", async () => {
  const id = await saveMeeting(app, "Design review notes", segments(LINES));
  const { page, errors } = await openPage(context, pageUrl("/meeting-details.html?id=" + encodeURIComponent(id)));
  try {
    await page.getByRole("button", { name: "Upload to appointment" }).click();
    const picker = page.getByRole("combobox", { name: "Appointment" });
    await picker.waitFor();
    const offered = await eventually(async () => {
      const options = await picker.locator("option").allTextContents();
      assert.ok(options.some((o) => o.includes("Design review")), options.join(" | "));
      return options;
    });
    assert.ok(!offered.some((o) => o.includes("Partner call")), "events without an appointment are not offered");
    await picker.selectOption({ label: offered.find((o) => o.includes("Design review")) });
    await screenshots(page, "meeting-upload-picker");
    await page.getByRole("button", { name: "Upload", exact: true }).click();
    const outcome = page.getByRole("status", { name: "Appointment upload" });
    await outcome.getByText("Uploaded to Design review.").waitFor();
    const sent = service.to("PATCH", "/v4/appointment/a-now/transcription");
    assert.equal(sent.length, 1);
    const body = JSON.parse(sent[0].body);
    assert.match(body.transcription, /Anna: The quarterly budget review is on track\./);
    // The meeting's own span: from its start to the end of its last line (8.5 s).
    assert.equal(Date.parse(body.actualEndAt) - Date.parse(body.actualStartAt), 8500, JSON.stringify(body));

    service.uploadAnswers.set("a-now", [409, { message: "Already synced" }]);
    await page.getByRole("button", { name: "Upload", exact: true }).click();
    await outcome.getByText("Not uploaded: vantiro refused it (Already synced).").waitFor();
    await screenshots(page, "meeting-upload-refused");
    await clean(page, errors.filter((e) => !/status of 422/.test(e)));
  } finally {
    await page.close();
  }
});

test("a meeting's page links it to one of the account's appointments", async () => {
  const id = await saveMeeting(app, "Design review, second part", segments(LINES));
  const { page, errors } = await openPage(context, pageUrl("/meeting-details.html?id=" + encodeURIComponent(id)));
  try {
    const shown = page.getByRole("group", { name: "Calendar" });
    await shown.getByRole("button", { name: "Link" }).click();
    const form = page.getByRole("form", { name: "Calendar link" });
    const picker = form.getByRole("combobox", { name: "Appointment" });
    await picker.locator("option", { hasText: "Design review" }).waitFor({ state: "attached" });
    const offered = await picker.locator("option").allTextContents();
    assert.ok(!offered.some((o) => o.includes("Partner call")), "events without an appointment are not offered");
    await picker.selectOption({ label: offered.find((o) => o.includes("Design review")) });
    await screenshots(page, "meeting-calendar-pick");
    await form.getByRole("button", { name: "Save link" }).click();
    await shown.getByText("Appointment \u201cDesign review\u201d").waitFor();
    assert.equal(app.sql("SELECT calendar_event_key FROM meetings WHERE id = '" + id.replaceAll("'", "''") + "'").trim(), "appointment:a-now");
    await clean(page, errors);
  } finally {
    await page.close();
  }
});
