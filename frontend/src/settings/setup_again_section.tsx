// Set-up once more from its first step: the kept progress is removed and the home page opens it.
// Meetings, settings and the account stay as they are until the new set-up changes them.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import "../bridge/settings_commands";

export function SetupAgainSection() {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const runAgain = async () => {
    setBusy(true);
    setProblem(null);
    try {
      await invoke("reset_onboarding_status_cmd");
      location.assign("/index.html");
    } catch (error) {
      setProblem("Set-up could not be started again: " + messageOf(error));
      setBusy(false);
    }
  };

  return (
    <section class="card" aria-labelledby="setup-again-heading">
      <h2 id="setup-again-heading">Set-up</h2>
      <p class="muted">
        Choose again how you use vantiro log: recording meetings, dictation only, or your vantiro account's transcription.
        Your meetings stay, and settings change only where the new set-up changes them.
      </p>
      {problem !== null && <p class="inline-error" role="alert">{problem}</p>}
      <div class="controls">
        <button type="button" disabled={busy} onClick={() => void runAgain()}>
          {busy ? "Opening set-up\u2026" : "Run set-up again"}
        </button>
      </div>
    </section>
  );
}
