// Correcting one transcript line where it stands: its words and its speaker. Enter or leaving the
// line saves, Escape puts the line back as it was. The draft is kept apart from the rendered row,
// so a line scrolled out of the rendered part and back keeps what was typed, and a refusal leaves
// the draft open with the reason beside it.
import { useCallback, useEffect, useMemo, useRef } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import "../bridge/meetings_commands";
import "../bridge/meeting_edit_commands";
import type { TranscriptLine } from "./virtual_transcript";

export interface LineDraft {
  id: string;
  text: string;
  speaker: string;
  saving: boolean;
  error: string | null;
  // The text box takes the focus when the editor first shows.
  fresh: boolean;
}

// What the transcript needs to let its lines be corrected.
export interface LineEditing {
  // The labels offered for the speaker.
  speakers: string[];
  // Saves what changed; throws the reason of a refusal. Lines saved meanwhile are already changed.
  save: (line: TranscriptLine, text: string, speaker: string) => Promise<void>;
}

export function draftOf(line: TranscriptLine): LineDraft {
  return { id: line.id, text: line.text, speaker: line.speaker ?? "", saving: false, error: null, fresh: true };
}

export function unchanged(line: TranscriptLine, text: string, speaker: string): boolean {
  return text === line.text && speaker.trim() === (line.speaker ?? "");
}

// The speakers a line may be given: the meeting's own labels and participants, and the two sources.
export function speakerChoices(lines: TranscriptLine[], participants: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (s: string | null) => {
    const t = (s ?? "").trim();
    if (t === "" || seen.has(t)) return;
    seen.add(t);
    out.push(t);
  };
  for (const l of lines) add(l.speaker);
  for (const p of participants) add(p);
  add("You");
  add("Remote");
  return out;
}

// Saving for the meeting page: the words, then the speaker, each replacing the line once stored.
export function useLineEditing(
  lines: TranscriptLine[],
  participants: string[],
  replace: (id: string, change: Partial<TranscriptLine>) => void,
): LineEditing {
  const speakers = useMemo(() => speakerChoices(lines, participants), [lines, participants]);
  const save = useCallback(
    async (line: TranscriptLine, text: string, speaker: string) => {
      if (text !== line.text) {
        try {
          await invoke("api_update_transcript_text", { transcriptId: line.id, newText: text });
        } catch (e) {
          throw new Error("The words were not saved: " + messageOf(e));
        }
        replace(line.id, { text });
      }
      const label = speaker.trim();
      if (label !== (line.speaker ?? "")) {
        try {
          await invoke("api_update_transcript_speakers", { updates: [[line.id, label]] });
        } catch (e) {
          throw new Error(
            (text !== line.text ? "The words were saved, but the speaker was not: " : "The speaker was not saved: ") + messageOf(e),
          );
        }
        replace(line.id, { speaker: label === "" ? null : label });
      }
    },
    [replace],
  );
  return useMemo(() => ({ speakers, save }), [speakers, save]);
}

export function LineEditor(props: {
  draft: LineDraft;
  time: string;
  speakers: string[];
  onChange: (draft: LineDraft) => void;
  onSave: (viaKey: boolean) => void;
  onCancel: () => void;
}) {
  const { draft, time, speakers, onChange, onSave, onCancel } = props;
  const box = useRef<HTMLTextAreaElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const listId = "speakers-" + draft.id;

  useEffect(() => {
    const el = box.current;
    // Shown again after its row went out of the rendered part: the focus that the list took
    // meanwhile comes back.
    if (!draft.fresh) {
      if (el && document.activeElement === el.closest(".transcript-scroll")) el.focus({ preventScroll: true });
      return;
    }
    if (el) {
      el.focus({ preventScroll: true });
      el.setSelectionRange(el.value.length, el.value.length);
    }
    onChange({ ...draft, fresh: false });
  }, [draft.id]);  // only on the first showing of this draft

  // The box grows with its words.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = el.scrollHeight + 2 + "px";
  }, [draft.text]);

  return (
    <form
      ref={form}
      class="line-edit"
      aria-label={"Edit the line at " + time}
      onSubmit={(e) => {
        e.preventDefault();
        onSave(true);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onCancel();
        } else if (e.key === "Enter" && !e.shiftKey && (e.target as HTMLElement).tagName !== "BUTTON") {
          e.preventDefault();
          onSave(true);
        }
      }}
      onFocusOut={(e) => {
        const to = e.relatedTarget;
        const here = form.current;
        if (!here || (to instanceof Node && here.contains(to))) return;
        // A row taken out of the rendered part loses the focus too; its draft waits for it.
        requestAnimationFrame(() => {
          if (here.isConnected && !here.contains(document.activeElement)) onSave(false);
        });
      }}
    >
      <label class="line-edit-speaker">
        <span class="visually-hidden">Speaker</span>
        <input
          type="text"
          list={listId}
          value={draft.speaker}
          placeholder="Speaker"
          readOnly={draft.saving}
          onInput={(e) => onChange({ ...draft, speaker: e.currentTarget.value, error: null })}
        />
        <datalist id={listId}>
          {speakers.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
      </label>
      <label class="line-edit-text">
        <span class="visually-hidden">Words</span>
        <textarea
          ref={box}
          rows={2}
          value={draft.text}
          readOnly={draft.saving}
          onInput={(e) => onChange({ ...draft, text: e.currentTarget.value, error: null })}
        />
      </label>
      <div class="controls">
        <button type="submit" class="primary" aria-disabled={draft.saving}>
          {draft.saving ? "Saving\u2026" : "Save"}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <span class="muted line-edit-keys">Enter saves, Escape cancels.</span>
      </div>
      {draft.error && (
        <p class="inline-error" role="alert">
          {draft.error}
        </p>
      )}
    </form>
  );
}
