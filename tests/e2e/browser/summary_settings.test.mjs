// The summary section of the settings page in a real browser against a real vantiro_log: the
// provider, model, key and summary language are saved from the page and read back after a
// reload, the custom endpoint's connection test shows success and failure from a loopback fake,
// and the Ollama address is kept with the model configuration.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { openMoreModels } from "./settings_view.mjs";
import { screenshots } from "./screens.mjs";
import { SummaryFake } from "./summary_fake.mjs";

const fake = new SummaryFake();
let app;
let context;

before(async () => {
  await fake.start();
  const closed = createServer();
  await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
  closedUrl = "http://127.0.0.1:" + closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  app = new RunningApp({ env: { VANTIRO_OPENROUTER_BASE_URL: fake.url, VANTIRO_OLLAMA_ENDPOINT: fake.url } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await fake.stop();
});

// Opens the settings at one of their views; the token follows the view's name in the fragment.
const settingsUrl = (view = "summaries") => new URL("/settings.html#" + view + "&" + new URL(app.bridge.info.url).hash.slice(1), app.origin).href;
const region = (page, name) => page.getByRole("region", { name });
// Each change is stored as it is made; the section's mark names what was stored last.
const saved = (page, words) => region(page, "Summary model").getByRole("status", { name: "Save state" })
  .filter({ hasText: words }).waitFor();
// Leaves the field being typed in, which stores a typed key.
const leave = (page) => page.evaluate(() => document.activeElement?.blur());
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));
// A loopback address nobody listens on.
let closedUrl;

test("provider, model, key and summary language are saved from the page and read back after a reload", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const summary = region(page, "Summary model");
    const provider = summary.getByRole("combobox", { name: "Summary provider" });
    await provider.waitFor();
    await page.waitForFunction(() => document.getElementById("summary-provider")?.value === "builtin-ai");
    await provider.selectOption({ label: "OpenRouter" });
    const listed = summary.getByRole("combobox", { name: "Summary model" });
    await listed.selectOption({ label: "Fake One (fake/one), 8192 tokens" });
    await eventually(async () => assert.equal(await listed.inputValue(), "fake/one"));
    const key = summary.getByLabel("API key for OpenRouter");
    await eventually(async () => assert.equal(await key.getAttribute("type"), "password"));
    await summary.getByText("No key is stored.").waitFor();
    await saved(page, "Saved: OpenRouter, fake/one");
    await key.fill("sk-or-browser-1");
    assert.ok(!(await app.call("api_get_model_config")).body.apiKey, "half a key is not stored while typing");
    await leave(page);
    await summary.getByText("A key is stored.").waitFor();
    await eventually(async () => assert.equal(await key.inputValue(), ""));

    await summary.getByRole("combobox", { name: "Summary language" }).selectOption({ label: "German" });
    await saved(page, "Saved: German");

    await page.reload();
    await page.waitForFunction(() => document.getElementById("summary-provider")?.value === "openrouter");
    await summary.getByRole("combobox", { name: "Summary model", disabled: false }).waitFor();
    await eventually(async () =>
      assert.equal(await summary.getByRole("combobox", { name: "Summary model" }).inputValue(), "fake/one"));
    await summary.getByText("A key is stored.").waitFor();
    await eventually(async () => assert.equal(await summary.getByLabel("API key for OpenRouter").inputValue(), ""));
    await eventually(async () =>
      assert.equal(await summary.getByRole("combobox", { name: "Summary language" }).inputValue(), "de"));

    const stored = (await app.call("api_get_model_config")).body;
    assert.deepEqual([stored.provider, stored.model, stored.apiKey], ["openrouter", "fake/one", "sk-or-browser-1"]);
    await eventually(async () => assert.equal((await app.call("api_get_summary_language")).body, "de"));
    assert.match(app.sql("SELECT openRouterApiKey FROM settings"), /^vlsec1:/);
    assert.doesNotMatch(app.log, /sk-or-browser-1/);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the custom endpoint's connection test shows success and failure, and the endpoint is saved", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const summary = region(page, "Summary model");
    await summary.getByRole("combobox", { name: "Summary provider" }).selectOption({ label: "Custom OpenAI-compatible endpoint" });
    const address = summary.getByRole("textbox", { name: "Endpoint address" });
    const result = summary.getByRole("status", { name: "Connection test result" });
    await summary.getByRole("textbox", { name: "Summary model" }).fill("local-model");

    await address.fill(fake.url + "/v1/");
    await summary.getByLabel("API key for the endpoint").fill("sk-local-1");
    await summary.getByRole("button", { name: "Test connection" }).click();
    await result.filter({ hasText: "Connection successful and response validated (HTTP 200)." }).waitFor();
    const sent = fake.requests.filter((r) => r.url === "/v1/chat/completions").at(-1);
    assert.equal(sent.authorization, "Bearer sk-local-1");
    assert.deepEqual(sent.body, { model: "local-model", messages: [{ role: "user", content: "Hi" }], max_tokens: 5 });

    // A server whose window is too small for a summary answers, and the test warns of it.
    fake.window = 512;
    try {
      await summary.getByRole("button", { name: "Test connection" }).click();
      await result.filter({ hasText: "Connection successful and response validated (HTTP 200). This model reads 512 tokens " +
                                     "at once: too few for a summary." }).waitFor();
      await screenshots(page, "settings-summary-small-window", { of: summary });
      // The window is asked without the key, which goes only with the test's one request.
      assert.equal(fake.requests.filter((r) => r.url === "/props").at(-1).authorization, null);
    } finally {
      fake.window = null;
    }

    // Plain http to another computer is accepted, and the page says once that it is not encrypted.
    const unencrypted = summary.getByText(/^This address is not encrypted/);
    await address.fill("http://192.168.1.20:8080/v1");
    await unencrypted.waitFor();
    assert.equal(await unencrypted.count(), 1);
    await screenshots(page, "settings-summary-unencrypted-address", { of: summary });
    await address.fill(fake.url + "/v1/");
    await unencrypted.waitFor({ state: "detached" });


    // Refusals in plain words, the server's own text under Details.
    const refusals = [
      [() => fake.reply(401, { error: { message: "Invalid API Key", type: "invalid_request_error", code: "invalid_api_key" } }),
       "The connection test failed: The server refused the API key. Check the key, or leave it empty for a server that needs none.",
       /^Connection failed with status 401 Unauthorized: \{"error":\{"message":"Invalid API Key"/, "summary-connection-refused-key"],
      [() => address.fill(fake.url + "/broken"),
       "The connection test failed: The address answers, but it has no chat interface there. Check the address: it usually ends in /v1.",
       /^Connection failed with status 404 Not Found: /, null],
    ];
    for (const [arrange, plain, raw, shot] of refusals) {
      await arrange();
      await summary.getByRole("button", { name: "Test connection" }).click();
      await result.filter({ hasText: plain }).waitFor();
      await result.getByText("Details").click();
      assert.match(await result.locator("pre").textContent(), raw);
      if (shot) await screenshots(page, shot, { of: summary });
    }

    // A server that echoes the key it was sent: the key, typed or kept, never reaches the page.
    await address.fill(fake.url + "/v1");
    const typed = "local-typed-secret-42";
    await summary.getByLabel("API key for the endpoint").fill(typed);
    fake.reply(401, { error: { message: "Incorrect API key provided: " + typed + ". Also sent: Bearer " + typed + " and sk-echoed-99." } });
    await summary.getByRole("button", { name: "Test connection" }).click();
    await result.filter({ hasText: "The server refused the API key." }).waitFor();
    await result.getByText("Details").click();
    const details = await result.locator("pre").textContent();
    assert.match(details, /Incorrect API key provided: \[redacted\]\. Also sent: Bearer \[redacted\] and \[redacted\]\./);
    assert.doesNotMatch(details, /local-typed-secret|sk-echoed/);
    // What is saved does not work: the mark says so instead of a tick.
    const mark = summary.getByRole("status", { name: "Save state" });
    await mark.filter({ hasText: "Saved, but not working: its connection test failed." }).waitFor();
    assert.doesNotMatch(await mark.textContent(), /\u2713/);
    await screenshots(page, "summary-connection-echoed-key", { of: summary });
    await summary.getByLabel("API key for the endpoint").fill("sk-local-1");
    await summary.getByRole("button", { name: "Test connection" }).click();
    await result.filter({ hasText: "Connection successful" }).waitFor();

    await address.fill(fake.url + "/v1");
    await summary.getByRole("spinbutton", { name: "Temperature" }).fill("0.4");
    await saved(page, "Saved: Custom OpenAI-compatible endpoint, local-model");

    await page.reload();
    await page.waitForFunction(() => document.getElementById("summary-provider")?.value === "custom-openai");
    await eventually(async () =>
      assert.equal(await summary.getByRole("textbox", { name: "Endpoint address" }).inputValue(), fake.url + "/v1"));
    await eventually(async () => assert.equal(await summary.getByRole("spinbutton", { name: "Temperature" }).inputValue(), "0.4"));
    await summary.getByText("A key is stored.").waitFor();
    const stored = (await app.call("api_get_custom_openai_config")).body;
    assert.deepEqual([stored.endpoint, stored.apiKey, stored.model, stored.temperature],
                     [fake.url + "/v1", "sk-local-1", "local-model", 0.4]);
    await eventually(async () => assert.equal((await app.call("api_get_model_config")).body.provider, "custom-openai"));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the Ollama address sits with the Ollama provider and is kept with the model configuration across a reload", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const summary = region(page, "Summary model");
    const provider = summary.getByRole("combobox", { name: "Summary provider" });
    await page.waitForFunction(() => document.getElementById("summary-provider")?.value === "custom-openai");
    await eventually(async () => assert.equal(await summary.getByRole("textbox", { name: "Ollama server address" }).count(), 0));
    await provider.selectOption({ label: "Ollama" });
    const address = summary.getByRole("textbox", { name: "Ollama server address" });
    // An address where no Ollama answers is said below the field, plainly, and only there.
    await address.fill(closedUrl);
    const problem = summary.getByRole("alert", { name: "Ollama address problem" });
    await problem.filter({ hasText: "No Ollama answered at " + closedUrl + ". Start Ollama there, or type the address of the computer it runs on in \u201cOllama server address\u201d." })
      .waitFor();
    await problem.getByText("Details").click();
    assert.match(await problem.locator("pre").textContent(), /Cannot connect to /);
    // One alert, the raw text folded in it; none at the top of the section.
    assert.equal(await page.getByRole("alert").filter({ hasText: /Could not list/ }).count(), 0);
    await eventually(async () => assert.equal(await page.getByRole("alert").filter({ hasText: /Cannot connect to / }).count(), 1));
    await openMoreModels(summary);
    await region(page, "Ollama models").getByRole("alert", { name: "Ollama list problem" })
      .filter({ hasText: "No Ollama answered at " + closedUrl }).waitFor();
    assert.ok((await address.boundingBox()).y < (await problem.boundingBox()).y, "the address comes first");
    await screenshots(page, "summary-ollama-unreachable", { of: summary });
    // A server that answers, but not as Ollama (another model server's address): said as such,
    // whatever the command-line tool tried after it found.
    await address.fill(fake.url + "/v1");
    await problem.filter({ hasText: "The address answers, but it is not an Ollama server. Check the Ollama server address." }).waitFor();
    await problem.getByText("Details").click();
    assert.match(await problem.locator("pre").textContent(), /^Ollama server error: HTTP 404 Not Found/);
    await address.fill(fake.url);
    await saved(page, "Saved: Ollama address");
    await problem.waitFor({ state: "detached" });
    await region(page, "Ollama models").getByRole("alert").waitFor({ state: "detached" });
    // The provider's models come from that server, in the one control and in the catalogue.
    await summary.getByRole("combobox", { name: "Summary model" }).locator("option", { hasText: "mistral:7b" }).waitFor({ state: "attached" });
    await openMoreModels(summary);
    await region(page, "Ollama models").getByRole("listitem", { name: "Ollama model mistral:7b" }).waitFor();

    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await provider.selectOption({ label: "Ollama" });
    await page.waitForFunction((v) => document.getElementById("ollama-endpoint")?.value === v, fake.url);
    const stored = (await app.call("api_get_model_config")).body;
    assert.deepEqual([stored.provider, stored.model, stored.ollamaEndpoint], ["custom-openai", "local-model", fake.url]);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});
