// The meeting library's first-launch sequence: nothing to do when the database exists, else the
// earlier version's database is imported when there is one, else a new one is made.
import { invoke, messageOf } from "../bridge/client";

export type LibraryOutcome = "existing" | "imported" | "fresh";

export async function setUpLibrary(): Promise<LibraryOutcome> {
  if (!(await invoke("check_first_launch"))) return "existing";
  try {
    const legacy = await invoke("check_default_legacy_database");
    if (legacy !== null) {
      await invoke("import_and_initialize_database", { legacyDbPath: legacy });
      return "imported";
    }
  } catch (error) {
    // An import that fails leaves nothing behind: a new library is made instead.
    console.warn("The earlier meeting library was not imported: " + messageOf(error));
  }
  await invoke("initialize_fresh_database");
  return "fresh";
}
