// The notes pane beside the live transcript. What is typed there is held keystroke by keystroke
// (held_notes.ts) for the recording it was typed in, so a reload or a closed window finds it again,
// and the meeting of that recording gets it when the recording stops.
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
