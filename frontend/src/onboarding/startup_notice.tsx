// What the start page says about files found damaged at the start: the meeting library that could
// not be opened, with the way to a new one, and the settings that went back to their defaults.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { LibraryNotice, ResetFile } from "../bridge/startup_commands";

// The settings each store file holds, in the words of the pages that show them.
const SETTINGS_OF: Record<string, string> = {
  "onboarding-status.json": "first-launch progress",
  "recording_preferences.json": "recording preferences",
  "dictation-settings.json": "dictation settings",
  "dictation-history.json": "dictation history and replacements",
  "webhooks.json": "webhooks",
  "vantiro.json": "speaker model choice",
  "vantiro_credentials.json": "vantiro account sign-in",
  "notifications.json": "notification settings",
  "settings.json": "automatic summaries",
};

const settingsOf = (file: string) => SETTINGS_OF[file] ?? file;

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

// The library's problem in place of the page's content, with a new library (or, for a file left
// as it was, another try) one click away. `onOpened` runs once a library is open.
export function LibraryProblem({ notice, onOpened }: { notice: LibraryNotice; onOpened: () => void }) {
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const moved = notice.keptAs !== null;

  const open = async () => {
    setWorking(true);
    setError(null);
    try {
      await invoke("initialize_fresh_database");
      onOpened();
    } catch (e) {
      setError((moved ? "A new library could not be started: " : "The library still could not be opened: ") + messageOf(e));
      setWorking(false);
    }
  };

  return (
    <section class="card library-problem" aria-labelledby="library-problem-heading">
      <h2 id="library-problem-heading">Your meeting library could not be opened</h2>
      {notice.problem === "empty" && (
        <p>The library file was empty (0 bytes), so it held no meetings.</p>
      )}
      {notice.problem === "damaged" && (
        <p>The library file is damaged and cannot be read: {notice.reason}</p>
      )}
      {notice.problem === "unopened" && (
        <p>vantiro log could not open the library file {notice.file}: {notice.reason}</p>
      )}
      {moved ? (
        <p>
          Nothing was deleted: the file was kept as <code class="path">{notice.keptAs}</code>. A new library starts
          empty; your settings stay as they are.
        </p>
      ) : (
        <p>The file was left as it is. Fix what is named above, then try again.</p>
      )}
      <div class="notices" role="alert">
        {error !== null && <p class="notice error"><span>{error}</span></p>}
      </div>
      <div class="controls">
        <button type="button" class="primary" disabled={working} onClick={() => void open()}>
          {working ? "Opening\u2026" : moved ? "Start a new library" : "Try again"}
        </button>
      </div>
    </section>
  );
}

// Once, over whatever the page shows: which settings were reset and where their files were kept.
export function SettingsResetNotice({ files, onDismiss }: { files: ResetFile[]; onDismiss: () => void }) {
  return (
    <div class="settings-reset" role="status" aria-label="Settings reset">
      {files.length > 0 && (
        <div class="notice info">
          <div>
            <p>
              Some settings could not be read and are back to their defaults:{" "}
              {files.map((f) => settingsOf(f.file)).join(", ")}. The files as they were are kept beside the new ones:
            </p>
            <ul>
              {files.map((f) => <li key={f.keptAs}><code class="path">{baseName(f.keptAs)}</code></li>)}
            </ul>
          </div>
          <button type="button" class="quiet" onClick={onDismiss}>Dismiss</button>
        </div>
      )}
    </div>
  );
}
