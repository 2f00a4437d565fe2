// The settings page shows one view at a time: these open one as a person does, from the list
// beside the page (or its menu in a narrow window), and wait for what settings tests wait for.
export const VIEW_OF = {
  "Account": "Account", "Recordings": "Recordings", "Notifications": "Notifications", "Dictation": "Dictation",
  "Dictation history": "Dictation history", "Transcription": "Transcription", "Language": "Transcription",
  "Vocabulary": "Transcription", "Parakeet models": "Transcription", "Whisper models": "Transcription",
  "Speaker models": "Speakers", "Summary model": "Summaries", "Built-in models": "Summaries", "Ollama models": "Summaries",
  "Webhooks": "Webhooks", "Where your data is kept": "Where your data is kept",
};

// Opens the view holding the section `name` (a section heading or a view's name).
export async function openSettingsView(page, name) {
  const view = VIEW_OF[name] ?? name;
  const nav = page.getByRole("navigation", { name: "Settings sections" });
  const link = nav.getByRole("link", { name: view, exact: true });
  const menu = nav.getByRole("button", { name: /^Settings:/ });
  // The list or, in a narrow window, its menu: whichever the page shows once it is drawn.
  await link.or(menu).filter({ visible: true }).first().waitFor();
  if (!(await link.isVisible())) await menu.click();
  await link.click();
  // In a narrow window the menu closes on the choice, hiding the marked link.
  await nav.getByRole("link", { name: view, exact: true, includeHidden: true }).and(page.locator("[aria-current='location']"))
    .waitFor({ state: "attached" });
}

// Opens the "More models" of the region `of`, when it is closed.
export async function openMoreModels(of) {
  const more = of.locator("details.more-models").first();
  if (!(await more.evaluate((d) => d.open))) await more.locator(":scope > summary").click();
}
