// The notes typed while a meeting is recorded. The meeting is stored only when its recording
// stops, so until then the text is held in this window's local storage, typed keystroke by
// keystroke: a reload, or closing and reopening the window, finds it again. The stop adds it to the
// meeting as the meeting's notes and only then lets it go.
const HELD = "vantiro.recordingNotes";

export function heldNotes(): string {
  try {
    return localStorage.getItem(HELD) ?? "";
  } catch {
    return "";
  }
}

// False when the window cannot keep the text (storage refused or full).
export function holdNotes(text: string): boolean {
  try {
    if (text === "") localStorage.removeItem(HELD);
    else localStorage.setItem(HELD, text);
    return true;
  } catch {
    return false;
  }
}

export function clearHeldNotes(): void {
  holdNotes("");
}

// Calls `changed` with the held text whenever another window of the recorder changes it, so that
// whichever window adds the notes to the meeting adds all of them.
export function followHeldNotes(changed: (text: string) => void): () => void {
  const listener = (e: StorageEvent) => {
    if (e.key === HELD || e.key === null) changed(e.newValue ?? "");
  };
  addEventListener("storage", listener);
  return () => removeEventListener("storage", listener);
}

export function LiveNotes(props: {
  text: string;
  recording: boolean;
  onChange: (text: string) => void;
  // The stored meeting the notes still have to be added to, with a way to try again.
  unsavedFor: string | null;
  onRetry: () => void;
}) {
  const { text, recording, onChange, unsavedFor, onRetry } = props;
  return (
    <section class="card live-notes" aria-labelledby="live-notes-heading">
      <h2 id="live-notes-heading">Notes</h2>
      <textarea
        id="live-notes"
        aria-label="Notes"
        aria-describedby="live-notes-hint"
        value={text}
        placeholder={recording ? "Type what matters as it is said. Markdown works." : "Agenda, questions, names\u2026 Markdown works."}
        onInput={(e) => onChange((e.currentTarget as HTMLTextAreaElement).value)}
      />
      <p class="muted" id="live-notes-hint">
        {unsavedFor !== null
          ? "These notes are not in the meeting yet."
          : recording
            ? "Kept safe while you record and saved with the meeting when you stop. They also guide its summary."
            : "Saved with the next meeting you record. They also guide its summary."}
      </p>
      {unsavedFor !== null && (
        <div class="controls">
          <button type="button" class="primary" onClick={onRetry}>
            Add the notes to the meeting
          </button>
        </div>
      )}
    </section>
  );
}
