// The summary templates in the settings: a template's headings at a glance, a copy edited, checked
// with the program's own messages, saved as one of your own (offered for every meeting's summary)
// and deleted again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { screenshots } from "./screens.mjs";

const ollama = new OllamaFake(["llama3.2:3b"]);
let app;
let context;

before(async () => {
  await ollama.start();
  app = new RunningApp({ env: { VANTIRO_OLLAMA_ENDPOINT: ollama.endpoint } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await ollama.stop();
});

test("a template is copied, edited, checked, saved as your own and deleted", async () => {
  const { page, errors } = await openPage(context, app.origin + "/settings.html#templates&token=" + app.bridge.info.token);
  try {
    const section = page.locator("section", { has: page.getByRole("heading", { name: "Summary templates" }) });
    await section.getByRole("button", { name: "Daily Standup" }).click();
    const view = section.getByRole("region", { name: "Template Daily Standup" });
    await view.getByText("Yesterday", { exact: true }).waitFor();
    await section.scrollIntoViewIfNeeded();
    await screenshots(page, "settings-template", { of: section });

    await view.getByRole("button", { name: "Make a copy to edit" }).click();
    const form = section.getByRole("form", { name: "Edit template" });
    await form.getByRole("textbox", { name: "Name", exact: true }).fill("Board meeting");
    // A heading without a title is refused in the editor's words, counted from 1.
    await form.getByRole("textbox", { name: "Title" }).first().fill("");
    await form.getByRole("button", { name: "Check" }).click();
    await section.getByRole("alert").filter({ hasText: /^Heading 1 needs a title\.$/ }).waitFor();
    await screenshots(page, "settings-template-refused", { of: section });
    await form.getByRole("textbox", { name: "Title" }).first().fill("Date and time");
    const secondTitle = await form.getByRole("textbox", { name: "Title" }).nth(1).inputValue();
    await form.getByRole("textbox", { name: "What to write" }).nth(1).fill("");
    await form.getByRole("button", { name: "Check" }).click();
    await section.getByRole("alert")
      .filter({ hasText: "Heading 2 (\u201c" + secondTitle + "\u201d) needs a text under \u201cWhat to write\u201d." }).waitFor();
    await form.getByRole("textbox", { name: "What to write" }).nth(1).fill("What was decided.");
    await form.getByRole("button", { name: "Save template" }).click();
    await section.getByRole("status").filter({ hasText: "Saved “Board meeting”" }).waitFor();

    const listed = (await app.call("api_list_templates")).body;
    const mine = listed.find((t) => t.name === "Board meeting");
    assert.ok(mine, JSON.stringify(listed));
    assert.equal(mine.is_custom, true);
    await eventually(async () =>
      assert.equal((await app.call("api_get_full_template", { templateId: mine.id })).body.sections[0].title, "Date and time"));
    await section.getByRole("listitem").filter({ hasText: "Board meeting" }).getByText("Yours").waitFor();

    await section.getByRole("region", { name: "Template Board meeting" }).getByRole("button", { name: "Delete" }).click();
    await section.getByRole("status").filter({ hasText: "Deleted “Board meeting”." }).waitFor();
    await eventually(async () =>
      assert.equal((await app.call("api_list_templates")).body.some((t) => t.name === "Board meeting"), false));
    // The refused check is answered 422, which the browser reports; nothing else may fail.
    assert.deepEqual(errors.filter((e) => !e.endsWith("(/invoke/api_validate_template)")), []);
  } finally {
    await page.close();
  }
});
