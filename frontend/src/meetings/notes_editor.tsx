// The meeting's notes, saved while they are typed: a short pause in the typing, leaving the field
// or leaving the page sends the text. One save runs at a time; text typed during it is sent next.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { joinNotes, NOTES_ADDED, type NotesAdded } from "../recording/held_notes";
import { useFirstRead } from "../ui/first_draw";

const PAUSE_MS = 400;

type SaveState = "saved" | "waiting" | "saving" | "failed";

const WORDS: Record<SaveState, string> = {
  saved: "All changes saved.",
  waiting: "Changes not saved yet.",
  saving: "Saving\u2026",
  failed: "The last changes are not saved.",
};

export function NotesEditor({ meetingId }: { meetingId: string }) {
  const [text, setText] = useState<string | null>(null);
  const [state, setState] = useState<SaveState>("saved");
  const [error, setError] = useState<string | null>(null);
  const [unread, setUnread] = useState(false);
  useFirstRead(text !== null || unread);
  const latest = useRef("");
  const stored = useRef("");
  const saving = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Notes added from a recording while the meeting's notes were still being read.
  const addedWhileReading = useRef<string[] | null>([]);

  useEffect(() => {
    invoke("api_get_meeting_notes", { meetingId }).then(
      (notes) => {
        const markdown = (addedWhileReading.current ?? []).reduce(joinNotes, notes?.notes_markdown ?? "");
        addedWhileReading.current = null;
        latest.current = stored.current = markdown;
        setText(markdown);
      },
      (e) => {
        setUnread(true);
        setError("The notes could not be read, so they cannot be changed now: " + messageOf(e));
      },
    );
  }, [meetingId]);

  const flush = useCallback(async () => {
    clearTimeout(timer.current);
    if (saving.current) return;
    saving.current = true;
    try {
      while (latest.current !== stored.current) {
        const sending = latest.current;
        setState("saving");
        try {
          await invoke("api_save_meeting_notes", { meetingId, notesMarkdown: sending });
        } catch (e) {
          setError("Could not save the notes: " + messageOf(e));
          setState("failed");
          return;
        }
        stored.current = sending;
        setError(null);
      }
      setState("saved");
    } finally {
      saving.current = false;
    }
  }, [meetingId]);

  // Notes held from the recording were added to the meeting after this editor read them: shown
  // here, and kept in what is being typed so that its save does not take them out again.
  useEffect(() => {
    const added = (e: Event) => {
      const { meetingId: to, markdown, added: text } = (e as CustomEvent<NotesAdded>).detail;
      if (to !== meetingId) return;
      if (addedWhileReading.current !== null) {
        addedWhileReading.current.push(text);
        return;
      }
      const typing = latest.current !== stored.current;
      stored.current = markdown;
      latest.current = typing ? joinNotes(latest.current, text) : markdown;
      setText(latest.current);
      if (typing) void flush();
    };
    addEventListener(NOTES_ADDED, added);
    return () => removeEventListener(NOTES_ADDED, added);
  }, [meetingId, flush]);

  useEffect(() => {
    const leave = () => {
      if (latest.current !== stored.current) void flush();
    };
    addEventListener("pagehide", leave);
    return () => {
      removeEventListener("pagehide", leave);
      clearTimeout(timer.current);
    };
  }, [flush]);

  return (
    <section class="card" aria-labelledby="notes-heading">
      <h2 id="notes-heading">Notes</h2>
      <div class="field">
        <label for="notes">Meeting notes</label>
        <textarea
          id="notes"
          rows={8}
          value={text ?? ""}
          disabled={text === null}
          placeholder={text === null ? (unread ? "" : "Loading\u2026") : "Write what you want to remember. Markdown works."}
          onInput={(e) => {
            const value = (e.currentTarget as HTMLTextAreaElement).value;
            latest.current = value;
            setText(value);
            setState("waiting");
            clearTimeout(timer.current);
            timer.current = setTimeout(() => void flush(), PAUSE_MS);
          }}
          onBlur={() => void flush()}
        />
      </div>
      <p class="muted" role="status" aria-label="Notes saving">
        {text === null ? "" : WORDS[state]}
      </p>
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
