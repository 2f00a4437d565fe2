// Where this computer keeps the meeting library, the recordings, the speech models and the built-in
// summary models, each folder but the last opened in the desktop's file manager on request.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import "../bridge/builtin_model_commands";
import "../bridge/settings_commands";

type Folders = { database: string | null; recordings: string | null; whisper: string | null; parakeet: string | null; builtin: string | null };
type Opener = "open_database_folder" | "open_recordings_folder" | "open_models_folder" | "open_parakeet_models_folder";

// The folder a model file's path names.
const folderOf = (path: string | undefined) => (path ? path.replace(/\/[^/]*$/, "") || "/" : null);

export function StorageSection() {
  const [folders, setFolders] = useState<Folders | null>(null);
  const [problem, setProblem] = useState<{ label: string; text: string } | null>(null);

  useEffect(() => {
    const quiet = (p: Promise<string | null>) => p.catch(() => null);
    void Promise.all([
      quiet(invoke("get_database_directory")),
      quiet(invoke("get_recording_preferences").then((p) => p.save_folder)),
      quiet(invoke("whisper_get_models_directory")),
      quiet(invoke("parakeet_get_models_directory")),
      quiet(invoke("builtin_ai_list_models").then((models) => folderOf(models[0]?.path))),
    ]).then(([database, recordings, whisper, parakeet, builtin]) => setFolders({ database, recordings, whisper, parakeet, builtin }));
  }, []);

  const open = async (label: string, command: Opener) => {
    setProblem(null);
    try {
      await invoke(command);
    } catch (error) {
      setProblem({ label, text: messageOf(error) });
    }
  };

  const rows: [string, string | null | undefined, Opener | null][] = [
    ["Meeting library", folders?.database, "open_database_folder"],
    ["Recordings", folders?.recordings, "open_recordings_folder"],
    ["Whisper models", folders?.whisper, "open_models_folder"],
    ["Parakeet models", folders?.parakeet, "open_parakeet_models_folder"],
    ["Built-in summary models", folders?.builtin, null],
  ];
  return (
    <section class="card" aria-labelledby="storage-heading">
      <h2 id="storage-heading">Where your data is kept</h2>
      <dl class="folders">
        {rows.map(([label, path, command]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>
              <span>{path === undefined ? "\u2026" : path ?? "Not known yet"}</span>
              {path && command && (
                <button type="button" class="quiet" aria-label={"Open the " + label.toLowerCase() + " folder"}
                        onClick={() => void open(label, command)}>
                  Open
                </button>
              )}
            </dd>
            {problem?.label === label && <p class="inline-error" role="alert">{problem.text}</p>}
          </div>
        ))}
      </dl>
    </section>
  );
}
