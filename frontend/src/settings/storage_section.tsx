// Where this computer keeps the meeting library and the speech models.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/client";

type Folders = { database: string | null; whisper: string | null; parakeet: string | null };

export function StorageSection() {
  const [folders, setFolders] = useState<Folders | null>(null);

  useEffect(() => {
    const quiet = (p: Promise<string>) => p.catch(() => null);
    void Promise.all([
      quiet(invoke("get_database_directory")),
      quiet(invoke("whisper_get_models_directory")),
      quiet(invoke("parakeet_get_models_directory")),
    ]).then(([database, whisper, parakeet]) => setFolders({ database, whisper, parakeet }));
  }, []);

  const rows: [string, string | null | undefined][] = [
    ["Meeting library", folders?.database],
    ["Whisper models", folders?.whisper],
    ["Parakeet models", folders?.parakeet],
  ];
  return (
    <section class="card" aria-labelledby="storage-heading">
      <h2 id="storage-heading">Where your data is kept</h2>
      <dl class="folders">
        {rows.map(([label, path]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{path === undefined ? "\u2026" : path ?? "Not known yet"}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}
