// The meeting library's first-launch sequence: nothing to do when the database exists, else the
// earlier version's database is imported when there is one, else a new one is made.
import { invoke, messageOf } from "../bridge/client";

export type LibraryOutcome = "existing" | "imported" | "fresh";

// `notImported`: why the earlier version's library was not brought over, when there was one.
export interface LibrarySetUp {
  outcome: LibraryOutcome;
  notImported?: string;
}

const IMPORT_FAILURE = "Failed to import database: ";

export async function setUpLibrary(): Promise<LibrarySetUp> {
  if (!(await invoke("check_first_launch"))) return { outcome: "existing" };
  let notImported: string | undefined;
  try {
    const legacy = await invoke("check_default_legacy_database");
    if (legacy !== null) {
      await invoke("import_and_initialize_database", { legacyDbPath: legacy });
      return { outcome: "imported" };
    }
  } catch (error) {
    // An import that fails leaves nothing behind: a new library is made instead, and the person
    // is told why their earlier meetings are not in it.
    const text = messageOf(error);
    notImported = text.startsWith(IMPORT_FAILURE) ? text.slice(IMPORT_FAILURE.length) : text;
    console.warn("The earlier meeting library was not imported: " + text);
  }
  await invoke("initialize_fresh_database");
  return notImported === undefined ? { outcome: "fresh" } : { outcome: "fresh", notImported };
}
