// The meeting's title as the page's heading, renamed where it stands: Enter or "Save title" keeps
// the new name, Escape or "Cancel" the old one, and the focus returns to the rename button.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { TITLE_MAX } from "./format";

export function MeetingTitle(props: { meetingId: string; title: string; onRenamed: (title: string) => void }) {
  const { meetingId, title, onRenamed } = props;
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const renameButton = useRef<HTMLButtonElement>(null);
  const wasEditing = useRef(false);

  useEffect(() => {
    if (draft !== null && !wasEditing.current) input.current?.select();
    if (draft === null && wasEditing.current) renameButton.current?.focus();
    wasEditing.current = draft !== null;
  }, [draft]);

  const save = async () => {
    if (draft === null) return;
    const next = draft.trim();
    if (next === "") return setError("A meeting needs a title; the old one is kept.");
    if (next === title) return setDraft(null);
    setSaving(true);
    setError(null);
    try {
      await invoke("api_save_meeting_title", { meetingId, title: next });
      onRenamed(next);
      setDraft(null);
    } catch (e) {
      setError("Could not rename the meeting: " + messageOf(e));
    } finally {
      setSaving(false);
    }
  };

  if (draft === null) {
    return (
      <div class="title-row">
        <h1 id="meeting-title">{title === "" ? "Untitled meeting" : title}</h1>
        <button type="button" class="quiet" ref={renameButton} aria-label="Rename meeting" onClick={() => setDraft(title)}>
          Rename
        </button>
      </div>
    );
  }
  return (
    <>
      <h1 id="meeting-title" class="visually-hidden">
        {title}
      </h1>
      <form
        class="title-edit"
        aria-label="Rename meeting"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape" && !saving) {
            e.preventDefault();
            setError(null);
            setDraft(null);
          }
        }}
      >
        <label class="visually-hidden" for="meeting-title-input">
          Meeting title
        </label>
        <input
          id="meeting-title-input"
          ref={input}
          type="text"
          maxLength={TITLE_MAX}
          value={draft}
          disabled={saving}
          onInput={(e) => setDraft(e.currentTarget.value)}
        />
        <div class="controls">
          <button type="submit" class="primary" disabled={saving}>
            Save title
          </button>
          <button
            type="button"
            disabled={saving}
            onClick={() => {
              setError(null);
              setDraft(null);
            }}
          >
            Cancel
          </button>
        </div>
        {error && (
          <p class="inline-error" role="alert">
            {error}
          </p>
        )}
      </form>
    </>
  );
}
