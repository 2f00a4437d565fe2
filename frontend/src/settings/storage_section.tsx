// Where this computer keeps the meeting library and the speech models, each folder opened in the
// desktop's file manager on request.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import "../bridge/settings_commands";

type Folders = { database: string | null; whisper: string | null; parakeet: string | null };
type Opener = "open_database_folder" | "open_models_folder" | "open_parakeet_models_folder";

export function StorageSection() {
  const [folders, setFolders] = useState<Folders | null>(null);
  const [problem, setProblem] = useState<{ label: string; text: string } | null>(null);

  useEffect(() => {
    const quiet = (p: Promise<string>) => p.catch(() => null);
    void Promise.all([
      quiet(invoke("get_database_directory")),
      quiet(invoke("whisper_get_models_directory")),
      quiet(invoke("parakeet_get_models_directory")),
    ]).then(([database, whisper, parakeet]) => setFolders({ database, whisper, parakeet }));
  }, []);

  const open = async (label: string, command: Opener) => {
    setProblem(null);
    try {
      await invoke(command);
    } catch (error) {
      setProblem({ label, text: messageOf(error) });
    }
  };

  const rows: [string, string | null | undefined, Opener][] = [
    ["Meeting library", folders?.database, "open_database_folder"],
    ["Whisper models", folders?.whisper, "open_models_folder"],
    ["Parakeet models", folders?.parakeet, "open_parakeet_models_folder"],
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
              {path && (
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
