// What a person meets when the model's server misbehaves, in a real browser against a real
// vantiro_log whose summary provider is a self-hosted OpenAI-compatible server (a loopback fake):
// failures told in plain words with the server's own text under "Details", and questions, e-mail
// drafts and action-item searches stopped while the server says nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SummaryFake } from "./summary_fake.mjs";
import { RunningApp, bundleModule, launchBrowser, openPage, eventually } from "./harness.mjs";
import { LINES, segments, saveMeeting } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
const server = new SummaryFake();
let context;
let meetingId;

const CONTEXT_ERROR =
  "LLM API request failed: 400 Bad Request: request (5864 tokens) exceeds the available context size (256 tokens)";

before(async () => {
  await server.start();
  await app.start();
  await app.initializeDatabase();
  // A full chat address pasted as the endpoint, and no key: the server is this computer's own.
  const saved = await app.call("api_save_custom_openai_config", {
    endpoint: server.url + "/v1/chat/completions", apiKey: null, model: "local", maxTokens: null, temperature: 0.2, topP: null,
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  app.sql("UPDATE settings SET provider = 'custom-openai', model = 'local' WHERE id = '1'");
  meetingId = await saveMeeting(app, "Budget review", segments(LINES));
  // A re-run that failed on the server's small window, the previous summary put back.
  app.sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, end_time, result, error) " +
          "VALUES ('" + meetingId + "', 'failed', '2026-03-05T11:00:00+00:00', '2026-03-05T11:05:00+00:00', " +
          "'2026-03-05T11:04:00+00:00', '2026-03-05T11:05:00+00:00', '{\"markdown\":\"## Outcome\\n\\nThe previous summary.\"}', " +
          "'" + CONTEXT_ERROR + "')");
  app.sql("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, created_at) " +
          "VALUES ('" + meetingId + "', 'Anna: The quarterly budget review is on track.', 'custom-openai', 'local', 40000, " +
          "1000, '2026-03-05T11:04:00+00:00')");
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await server.stop();
});

const detailsUrl = (id) => app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;
const openTab = (page, name) => page.getByRole("tablist", { name: "Meeting tools" }).getByRole("tab", { name }).click();
const refused = (errors) => errors.filter((e) => !/status of 422/.test(e));

test("a server's refusals read as what happened and what to try, its own words under Details", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    // The stored failure of the last run, and the summary shown said to be the previous one.
    await page.getByRole("status", { name: "Summary state" })
      .filter({ hasText: "The new summary failed; the one shown is the previous summary." }).waitFor();
    await page.getByRole("article", { name: "Summary" }).filter({ hasText: "The previous summary." }).waitFor();
    const summaryAlert = page.getByRole("alert").filter({ hasText: "The summary could not be written:" });
    await summaryAlert.filter({ hasText: "The meeting is too long for this model's context window." }).waitFor();
    const details = summaryAlert.locator("details");
    await eventually(async () => assert.equal(await details.locator("pre").isVisible(), false, "the server's text is folded away"));
    await details.getByText("Details").click();
    await eventually(async () => assert.equal(await details.locator("pre").textContent(), CONTEXT_ERROR));
    await screenshots(page, "model-problem-summary");

    // A model that answered prose where a list was asked for.
    server.reply(200, SummaryFake.chat("## Decisions\n\n- Ship on Friday."));
    await page.getByRole("button", { name: "Find action items" }).click();
    const itemsAlert = page.getByRole("alert").filter({ hasText: "Could not find action items:" });
    await itemsAlert.filter({ hasText: "The model's answer had no list of action items. Try again, or pick another model." }).waitFor();
    await itemsAlert.getByText("Details").click();
    await eventually(async () => assert.match(await itemsAlert.locator("pre").textContent(), /^No JSON array in LLM response/));
    await screenshots(page, "model-problem-action-items");

    // A server failing on its own, its message kept.
    server.reply(500, { error: { code: 500, message: "The model crashed while loading.", type: "server_error" } });
    await openTab(page, "Questions");
    await page.getByRole("textbox", { name: "Your question" }).fill("Is the budget on track?");
    await page.getByRole("button", { name: "Ask" }).click();
    const askAlert = page.getByRole("alert").filter({ hasText: "No answer:" });
    await askAlert.filter({ hasText: "The model's server had a problem of its own. Try again later, or pick another model." }).waitFor();
    await askAlert.getByText("Details").click();
    await eventually(async () => assert.equal(await askAlert.locator("pre").textContent(),
                                              "LLM API request failed: 500 Internal Server Error: The model crashed while loading."));
    await eventually(async () =>
      assert.equal(await page.getByRole("textbox", { name: "Your question" }).inputValue(), "Is the budget on track?"));
    await screenshots(page, "model-problem-question");

    const chats = server.requests.filter((r) => r.url === "/v1/chat/completions");
    assert.equal(chats.length, 2);
    for (const r of chats) {
      assert.equal(r.authorization, null, "no key, no credential header");
      assert.equal(r.body.temperature, 0.2, "sent as set");
    }
    assert.deepEqual(refused(errors), []);
  } finally {
    await page.close();
  }
});

test("a server that cannot do the task, or has no such interface, is told so; a stall is said to be one", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    await openTab(page, "Questions");
    const cases = [
      [501, { error: { code: 501, message: "The current model does not support audio input.", type: "not_supported_error" } },
       "The model's server cannot do this: \u201cThe current model does not support audio input.\u201d Pick another model.",
       "LLM API request failed: 501 Not Implemented: The current model does not support audio input."],
      [404, { error: { code: 404, message: "File Not Found", type: "not_found_error" } },
       "The model's server answers, but has no such model or interface at this address. Check the model name and the address in Settings.",
       "LLM API request failed: 404 Not Found: File Not Found"],
    ];
    for (const [status, body, plain, raw] of cases) {
      server.reply(status, body);
      await page.getByRole("textbox", { name: "Your question" }).fill("Is the budget on track?");
      await page.getByRole("button", { name: "Ask" }).click();
      const askAlert = page.getByRole("alert").filter({ hasText: "No answer: " + plain });
      await askAlert.waitFor();
      await askAlert.getByText("Details").click();
      assert.equal(await askAlert.locator("pre").textContent(), raw);
      if (status === 501) await screenshots(page, "model-problem-not-implemented");
    }
    assert.deepEqual(refused(errors), []);
  } finally {
    await page.close();
  }

  // The words for texts the server above does not produce quickly: a stall, a connection refused.
  const script = await bundleModule(() => ({
    stdin: { contents: 'export { modelProblemWords, plainWords } from "./src/ui/problem";', resolveDir: process.env.VL_FRONTEND, loader: "tsx" },
    globalName: "problem", jsx: "automatic", jsxImportSource: "preact",
  }));
  const blank = await context.newPage();
  try {
    await blank.addScriptTag({ content: script });
    const words = (raw) => blank.evaluate((r) => window.problem.modelProblemWords(r), raw);
    const table = [
      ["Failed to parse LLM response: No data received for 30s", /^The model's server stopped answering\./],
      ["LLM request timed out: the server sent nothing for 120 seconds", /^The model's server stopped answering\./],
      ["LLM request timed out after 300 seconds", /^The model did not answer in time\./],
      ["Failed to send request to LLM: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", /could not be reached/],
      ["LLM API request failed: 503 Service Unavailable: Loading model", /had a problem of its own\. Try again later/],
      ["Whisper transcription failed on segment 2: Transcription engine failed: Request failed: Timeout was reached",
       /^The transcription service stopped answering\./],
      ["No Parakeet models are available. Please download a model to enable fast transcription.",
       /^No speech model is on this computer yet\. Download one in Settings \u2192 Transcription/],
      // A server killed in the middle of its answer, or before it.
      ["Failed to parse LLM response: transfer closed with outstanding read data remaining",
       /^The model's server went away in the middle of its answer\./],
      ["Failed to parse LLM response: Recv failure: Connection reset by peer", /^The model's server went away in the middle of its answer\./],
      ["Failed to send request to LLM: Empty reply from server", /^The model's server closed the connection before it answered\./],
      // A part of a long meeting the server would not summarise, with the reason.
      ["Part 2 of 8 of the meeting could not be summarised, so no summary was made: LLM API request failed: 500 Internal Server Error: failed to decode",
       /^No summary was made: part 2 of the meeting's 8 parts could not be summarised, and a summary of the others would read as one of the whole meeting\. The model's server had a problem of its own\./],
      // A later step of it, named.
      ["The summaries of the meeting's parts could not be combined, so no summary was made: Failed to parse LLM response: transfer closed with outstanding read data remaining",
       /^No summary was made: the summaries of the meeting's parts could not be combined\. The model's server went away in the middle of its answer\./],
      // What an Ollama address answered decides, not the command-line tool tried after it.
      ["Failed after 2 retries: Ollama server error: HTTP 500 Internal Server Error: Server returned an error\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: Program not found. Please check your connection and endpoint URL.",
       /^Ollama answered with an error of its own \(500\)\./],
      ["Ollama server error: HTTP 404 Not Found: Server returned an error\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: Program not found. Please check your connection and endpoint URL.",
       /^The address answers, but it is not an Ollama server\./],
      ["Failed after 2 retries: Ollama server error: HTTP 401 Unauthorized: Server returned an error\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: Program not found. Please check your connection and endpoint URL.",
       /^The server at this address refused the request \(401\)/],
      ["Failed after 2 retries: Network error: Cannot connect to http://localhost:11434. Please check if the server is running.. Please check your connection and endpoint URL.\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: Program not found. Please check your connection and endpoint URL.",
       /^No Ollama answered at http:\/\/localhost:11434\./],
      // The summary server check's own texts.
      ["Could not connect to endpoint. Please verify the URL is correct and the server is running.",
       /^The server could not be reached\. Check the address and that the server is running\.$/],
      ["Connection timed out. Please check the endpoint URL.", /^The server did not answer in time\./],
    ];
    for (const [raw, expected] of table) assert.match(await words(raw), expected, raw);
  } finally {
    await blank.close();
  }
});

test("a question, an e-mail draft and an item search are stopped while the server says nothing", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    await openTab(page, "Questions");
    server.hold();
    await page.getByRole("textbox", { name: "Your question" }).fill("Who sends the report?");
    await page.getByRole("button", { name: "Ask" }).click();
    await page.getByRole("status", { name: "Question state" }).filter({ hasText: "Looking for the answer" }).waitFor();
    await screenshots(page, "model-stop-question");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByRole("status", { name: "Question state" })
      .filter({ hasText: "Stopped. Your question is back in the box." }).waitFor();
    await eventually(async () =>
      assert.equal(await page.getByRole("textbox", { name: "Your question" }).inputValue(), "Who sends the report?"));

    await openTab(page, "Follow-up e-mail");
    server.hold();
    await page.getByRole("button", { name: "Draft follow-up e-mail" }).click();
    await page.getByRole("status", { name: "E-mail state" }).filter({ hasText: "Drafting the e-mail" }).waitFor();
    await screenshots(page, "model-stop-email");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByRole("status", { name: "E-mail state" }).filter({ hasText: "Stopped drafting." }).waitFor();

    server.hold();
    await page.getByRole("button", { name: "Find action items" }).click();
    await page.getByRole("status", { name: "Action item count" }).filter({ hasText: "Looking for action items" }).waitFor();
    await screenshots(page, "model-stop-action-items", { of: page.getByRole("region", { name: "Action items" }) });
    await page.getByRole("button", { name: "Stop looking" }).click();
    await page.getByRole("button", { name: "Stop looking" }).waitFor({ state: "detached" });

    await server.heldGivenUp();  // each request was ended, not left to the server
    // A stop is no failure: the only alert is the summary's stored one.
    assert.equal(await page.getByRole("alert").filter({ hasNotText: "The summary could not be written" }).count(), 0);
    assert.deepEqual(refused(errors), []);
  } finally {
    await page.close();
  }
});

test("a slow server's summary is streamed to its end, and a window too small for the instructions is said plainly", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    // A server that writes its answer a piece at a time, as a CPU server does.
    server.window = 8192;
    const words = "# Budget review\n\n## Outcome\n\nThe budget is on track, written piece by piece.".split(/(?<= )/);
    server.stream(words, 100);
    await page.getByRole("button", { name: "Write a new summary" }).click();
    const summary = page.getByRole("article", { name: "Summary" });
    await summary.filter({ hasText: "The budget is on track, written piece by piece." }).waitFor({ timeout: 60000 });
    const asked = server.requests.filter((r) => r.url === "/v1/chat/completions" && /<transcript_chunks>/.test(r.body.messages.at(-1).content));
    assert.equal(asked.at(-1).body.stream, true);
    await app.waitForLog(/Extracted \d+ action items for meeting|Action item extraction failed/);

    // A window that cannot hold the instructions: nothing is sent, and the page says why.
    server.window = 512;
    const sent = server.requests.filter((r) => r.url === "/v1/chat/completions").length;
    await page.getByRole("button", { name: "Write a new summary" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "The summary could not be written:" });
    await alert.filter({ hasText: "This model reads 512 tokens at once: too few for a summary. Choose a model with a larger " +
                                  "window or raise its context on the server." }).waitFor({ timeout: 60000 });
    assert.equal(server.requests.filter((r) => r.url === "/v1/chat/completions").length, sent);
    await screenshots(page, "model-problem-small-window");
    assert.deepEqual(refused(errors), []);
  } finally {
    server.window = null;
    await page.close();
  }
});
