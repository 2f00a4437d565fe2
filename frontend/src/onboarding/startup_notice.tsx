// What the start page says about files found damaged at the start: the meeting library that could
// not be opened, with the way to a new one, and the settings that went back to their defaults.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { KeysLost, LibraryNotice, ResetFile, UnfinishedImport, UnreadableFile } from "../bridge/startup_commands";
import "../bridge/import_commands";
import "../bridge/transcription_settings_commands";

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
  "bridge-port": "the address the pages were opened at",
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

// Once, over whatever the page shows: the settings that could not be read and were left as they
// are, with why.
export function SettingsUnreadableNotice({ files, onDismiss }: { files: UnreadableFile[]; onDismiss: () => void }) {
  return (
    <div class="settings-reset" role="status" aria-label="Settings not read">
      {files.length > 0 && (
        <div class="notice warning">
          <div>
            <p>
              Some settings could not be read and were left as they are: {files.map((f) => settingsOf(f.file)).join(", ")}.
              Until they are mended or saved again, their defaults are used or their page says what is wrong; a save
              keeps a copy of the file as it was.
            </p>
            <ul>
              {files.map((f) => <li key={f.file}><code class="path">{f.file}</code>: {f.reason}</li>)}
            </ul>
          </div>
          <button type="button" class="quiet" onClick={onDismiss}>Dismiss</button>
        </div>
      )}
    </div>
  );
}

// The providers' names as the settings pages show them.
const PROVIDER_NAMES: Record<string, string> = {
  openai: "OpenAI",
  claude: "Anthropic",
  groq: "Groq",
  ollama: "Ollama",
  openrouter: "OpenRouter",
  "custom-openai": "custom OpenAI-compatible server",
  localWhisper: "Whisper server",
  deepgram: "Deepgram",
  elevenLabs: "ElevenLabs",
  customEndpoint: "custom transcription server",
};

function keyName(key: string): string {
  if (key.startsWith("webhook:")) return "the signing secret of the webhook \u201c" + key.slice(8) + "\u201d";
  const [area, provider] = key.split(":", 2);
  const name = PROVIDER_NAMES[provider] ?? provider;
  return area === "transcription" ? name + " key for transcription" : name + " key for summaries";
}

// Once, over whatever the page shows: the stored keys that could not be read and must be entered
// again because the file holding their protection key was damaged.
export function KeysLostNotice({ lost, onDismiss }: { lost: KeysLost | null; onDismiss: () => void }) {
  return (
    <div class="settings-reset" role="status" aria-label="Stored keys lost">
      {lost !== null && (
        <div class="notice warning">
          <div>
            {lost.keys.length > 0 ? (
              <p>
                These stored keys could not be read and must be entered again in Settings:{" "}
                {lost.keys.map(keyName).join(", ")}.
              </p>
            ) : (
              <p>The key that protects stored keys could not be read; no stored key was lost.</p>
            )}
            {lost.keptAs !== null ? (
              <p>
                The file that protected them was damaged and a new one was made. The damaged file is kept
                as <code class="path">{baseName(lost.keptAs)}</code>.
              </p>
            ) : (
              <p>The key that protected them no longer reads them. Until a secret is entered again, its webhook is not sent.</p>
            )}
          </div>
          <button type="button" class="quiet" onClick={onDismiss}>Dismiss</button>
        </div>
      )}
    </div>
  );
}

// Once, over whatever the page shows: folders that looked like a recording or an import cut off
// by the last end, which the start left because it cannot tell they are its own.
export function FoldersLeftNotice({ folders, onDismiss }: { folders: string[]; onDismiss: () => void }) {
  return (
    <div class="settings-reset" role="status" aria-label="Folders left in place">
      {folders.length > 0 && (
        <div class="notice info">
          <div>
            <p>
              These folders in the recordings folder look like a recording or import that did not finish, but
              vantiro log did not make them (or they hold other files), so they were left as they are:
            </p>
            <ul>
              {folders.map((f) => <li key={f}><code class="path">{f}</code></li>)}
            </ul>
            <p>Remove them yourself if you do not need them.</p>
          </div>
          <button type="button" class="quiet" onClick={onDismiss}>Dismiss</button>
        </div>
      )}
    </div>
  );
}

type Again = { state: "idle" } | { state: "starting" } | { state: "started" } | { state: "error"; text: string };

function UnfinishedImportLine({ cut }: { cut: UnfinishedImport }) {
  const [again, setAgain] = useState<Again>({ state: "idle" });
  const importAgain = async () => {
    if (cut.sourcePath === null) return;
    setAgain({ state: "starting" });
    try {
      // The file is checked again, as a file chosen now: it may have changed since.
      await invoke("validate_audio_file_command", { path: cut.sourcePath });
      const config = await invoke("api_get_transcript_config").catch(() => null);
      const provider = config?.provider ?? null;
      const model = provider === "customEndpoint" || !config?.model ? null : config.model;
      await invoke("start_import_audio_command", { sourcePath: cut.sourcePath, title: cut.title, language: null, model, provider });
      setAgain({ state: "started" });
    } catch (e) {
      setAgain({ state: "error", text: messageOf(e) });
    }
  };
  return (
    <li>
      <p>
        The import of {"\u201c"}{cut.title}{"\u201d"} did not finish
        {cut.sourcePath === null ? ", and its file is no longer where it was." : "."}
      </p>
      {cut.sourcePath !== null && <p class="muted"><code class="path">{cut.sourcePath}</code></p>}
      {again.state === "started" && (
        <p>Importing again: follow it on the <a href="/meetings.html">Meetings</a> page.</p>
      )}
      {again.state === "error" && <p class="notice error"><span>{again.text}</span></p>}
      {cut.sourcePath !== null && again.state !== "started" && (
        <button type="button" disabled={again.state === "starting"} onClick={() => void importAgain()}>
          {again.state === "starting" ? "Starting\u2026" : "Import again"}
        </button>
      )}
    </li>
  );
}

// Once, over whatever the page shows: the imports the last run was ended in, each to start again.
export function UnfinishedImportsNotice({ imports, onDismiss }: { imports: UnfinishedImport[]; onDismiss: () => void }) {
  return (
    <div class="settings-reset" role="status" aria-label="Imports that did not finish">
      {imports.length > 0 && (
        <div class="notice info">
          <div>
            <ul class="unfinished-imports">
              {imports.map((cut, i) => <UnfinishedImportLine key={i} cut={cut} />)}
            </ul>
          </div>
          <button type="button" class="quiet" onClick={onDismiss}>Dismiss</button>
        </div>
      )}
    </div>
  );
}
