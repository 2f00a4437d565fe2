// A follow-up e-mail to the participants, drafted by the chosen model from the summary (or the
// transcript) and the open action items. The draft is plain text the user edits and copies; it is
// never read as HTML.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { FollowupEmail as Draft } from "../bridge/meetings_commands";
import { chosenModelAndLanguage } from "./model_choice";
import { isCancelled, ModelProblem } from "./model_problem";

export function FollowupEmail({ meetingId }: { meetingId: string }) {
  const [draft, setDraft] = useState<Draft | null>(null);
  const [drafting, setDrafting] = useState(false);
  const [note, setNote] = useState("");
  const [error, setError] = useState<string | null>(null);

  const write = async () => {
    setDrafting(true);
    setError(null);
    setNote("Drafting the e-mail\u2026");
    try {
      const choice = await chosenModelAndLanguage();
      setDraft(await invoke("api_draft_followup_email", { ...choice, meetingId }));
      setNote("Draft ready. Change it as you like before you send it.");
    } catch (e) {
      const raw = messageOf(e);
      setNote(isCancelled(raw) ? "Stopped drafting." : "");
      if (!isCancelled(raw)) setError(raw);
    } finally {
      setDrafting(false);
    }
  };

  const stop = async () => {
    try {
      await invoke("api_cancel_meeting_task", { meetingId, task: "email" });
    } catch (e) {
      setError(messageOf(e));
    }
  };

  const [copyError, setCopyError] = useState<string | null>(null);
  const copy = async () => {
    if (!draft) return;
    setCopyError(null);
    try {
      await navigator.clipboard.writeText(draft.subject + "\n\n" + draft.body);
      setNote("E-mail copied.");
    } catch (e) {
      setCopyError("Could not copy the e-mail: " + messageOf(e));
    }
  };

  return (
    <div class="followup">
      {!draft && <p class="muted">A draft to the participants from the summary and the open action items, for you to change and send.</p>}
      <div class="controls">
        <button type="button" onClick={() => void write()} disabled={drafting}>
          {draft ? "Draft again" : "Draft follow-up e-mail"}
        </button>
        {drafting && (
          <button type="button" onClick={() => void stop()}>
            Stop
          </button>
        )}
        {draft && (
          <button type="button" onClick={() => void copy()}>
            Copy e-mail
          </button>
        )}
      </div>
      <p class="muted" role="status" aria-label="E-mail state">
        {note}
      </p>
      {error && <ModelProblem lead="Could not draft the e-mail:" raw={error} />}
      {copyError && (
        <p class="inline-error" role="alert">
          {copyError}
        </p>
      )}
      {draft && (
        <div class="email">
          <div class="field">
            <label for="email-subject">Subject</label>
            <input
              id="email-subject"
              type="text"
              value={draft.subject}
              onInput={(e) => setDraft({ ...draft, subject: e.currentTarget.value })}
            />
          </div>
          <div class="field">
            <label for="email-body">E-mail text</label>
            <textarea
              id="email-body"
              rows={12}
              value={draft.body}
              onInput={(e) => setDraft({ ...draft, body: e.currentTarget.value })}
            />
          </div>
        </div>
      )}
    </div>
  );
}
