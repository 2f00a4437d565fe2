// The meeting's summary: written by the chosen model from a template, followed while it runs (the
// back end is asked for the job's state every second), cancelled, read, edited and copied as
// Markdown. The summary itself comes first; the controls that write a new one follow it. The
// meeting's notes go with every request as the person's own context. Opened right after its
// recording stopped, the panel writes the summary by itself when the settings say so.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { SummaryStatus, TemplateInfo } from "../bridge/meetings_commands";
import { formatElapsed } from "../ui/format";
import { useFirstRead } from "../ui/first_draw";
import { Markdown } from "../ui/markdown";
import { NO_SUMMARY_MODEL, planAutoSummary, saveAutoSummary, summaryUnready } from "./auto_summary";
import { AutoSummaryQuestion } from "./auto_summary_question";
import { ConfirmDialog } from "./confirm_dialog";
import { chosenModelAndLanguage } from "./model_choice";
import { ModelProblem } from "./model_problem";

const POLL_MS = 1000;

export function markdownOf(data: unknown): string | null {
  if (typeof data === "string") return data;
  if (data !== null && typeof data === "object") {
    const markdown = (data as { markdown?: unknown }).markdown;
    if (typeof markdown === "string") return markdown;
  }
  return null;
}

function Templates(props: {
  templates: TemplateInfo[] | null;
  value: string;
  disabled: boolean;
  onChange: (id: string) => void;
}) {
  const { templates, value, disabled, onChange } = props;
  return (
    <div class="field">
      <label for="summary-template">Summary template</label>
      <select
        id="summary-template"
        value={value}
        disabled={disabled || templates === null}
        onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {templates === null && <option value="">Loading templates…</option>}
        {(templates ?? []).map((t) => (
          <option key={t.id} value={t.id} title={t.description}>
            {t.name}
          </option>
        ))}
      </select>
    </div>
  );
}

export function SummaryPanel(props: {
  meetingId: string;
  transcript: string | null;  // the lines to summarise; null until the whole transcript is read
  onTitle: (title: string) => void;
  // The meeting's recording has just stopped: write the summary unasked if the settings say so.
  justRecorded?: boolean;
}) {
  const { meetingId, transcript, onTitle, justRecorded = false } = props;
  const [status, setStatus] = useState<SummaryStatus | null>(null);
  const [templates, setTemplates] = useState<TemplateInfo[] | null>(null);
  const [template, setTemplate] = useState("");
  const [starting, setStarting] = useState(false);
  const [draft, setDraft] = useState<string | null>(null);
  const [savingDraft, setSavingDraft] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());
  const [unread, setUnread] = useState(false);
  const [asking, setAsking] = useState<string | null>(null);  // the hosted provider asked about
  const [replacing, setReplacing] = useState(false);  // asked before an edited summary is replaced
  // What the stop's meeting was found to need: "write", "ask" or "none".
  const [autoPlan, setAutoPlan] = useState<string | undefined>(undefined);
  // Why a summary cannot be written yet, asked once the meeting has none.
  const [unready, setUnready] = useState<string | null>(null);
  const autoDone = useRef(!justRecorded);
  useFirstRead(status !== null || unread);

  const refresh = useCallback(async () => {
    const next = await invoke("api_get_summary", { meetingId });
    setStatus(next);
    if (next.status === "completed" && next.meetingName) onTitle(next.meetingName);
    return next;
  }, [meetingId, onTitle]);

  useEffect(() => {
    refresh().catch((e) => {
      setUnread(true);
      setError("Could not read the summary: " + messageOf(e));
    });
    Promise.all([invoke("api_list_templates"), invoke("api_get_last_template_id")]).then(
      ([list, last]) => {
        setTemplates(list);
        setTemplate(list.some((t) => t.id === last) ? last : (list[0]?.id ?? ""));
      },
      (e) => {
        setTemplates([]);
        setError("Could not list the summary templates: " + messageOf(e));
      },
    );
  }, [refresh]);

  const pending = status?.status === "pending";
  useEffect(() => {
    if (!pending) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      refresh().catch(() => {
        // the connection state shows a lost back end; the next tick asks again
      });
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [pending, refresh]);

  const chooseTemplate = (id: string) => {
    setTemplate(id);
    invoke("api_save_last_template_id", { templateId: id }).catch((e) =>
      setError("Could not remember the template: " + messageOf(e)),
    );
  };

  const generate = async () => {
    if (transcript === null) return;
    setError(null);
    setNote(null);
    setStarting(true);
    try {
      const [choice, notes] = await Promise.all([chosenModelAndLanguage(), invoke("api_get_meeting_notes", { meetingId })]);
      const customPrompt = notes?.notes_markdown?.trim() ?? "";
      await invoke("api_process_transcript", { ...choice, text: transcript, meetingId, templateId: template, customPrompt });
      setNow(Date.now());
      await refresh();
    } catch (e) {
      setError("The summary did not start: " + messageOf(e));
    } finally {
      setStarting(false);
    }
  };

  // Once the transcript, the templates and the stored state are read; never over a summary that
  // is written already or being written.
  const ready = transcript !== null && templates !== null && status !== null;
  useEffect(() => {
    if (!ready || autoDone.current) return;
    autoDone.current = true;
    if (transcript === "" || template === "" || status?.status === "pending" || markdownOf(status?.data ?? null)) {
      setAutoPlan("none");
      return;
    }
    planAutoSummary().then(
      (plan) => {
        setAutoPlan(plan.act);
        if (plan.act === "write") void generate();
        else if (plan.act === "ask") setAsking(plan.provider);
      },
      (e) => {
        setAutoPlan("none");
        setError("Could not read whether to write the summary by itself: " + messageOf(e));
      },
    );
  });

  const noSummary = status !== null && status.status !== "pending" && !markdownOf(status.data ?? null);
  useEffect(() => {
    if (!noSummary) return setUnready(null);
    let live = true;
    summaryUnready().then((why) => live && setUnready(why), () => live && setUnready(null));
    return () => {
      live = false;
    };
  }, [noSummary]);

  const answer = async (always: boolean) => {
    setAsking(null);
    try {
      await saveAutoSummary(always);
    } catch (e) {
      setError("Could not remember your answer: " + messageOf(e));
    }
    if (always) await generate();
  };

  const cancel = async () => {
    setError(null);
    try {
      const answer = await invoke("api_cancel_summary", { meetingId });
      setNote(answer.message);
      await refresh();
    } catch (e) {
      setError("Could not cancel the summary: " + messageOf(e));
    }
  };

  const copy = async (markdown: string) => {
    setError(null);
    try {
      await navigator.clipboard.writeText(markdown);
      setNote("Summary copied as Markdown.");
    } catch (e) {
      setError("Could not copy the summary: " + messageOf(e));
    }
  };

  const saveDraft = async () => {
    if (draft === null) return;
    setSavingDraft(true);
    setError(null);
    try {
      await invoke("api_save_meeting_summary", { meetingId, summary: { markdown: draft } });
      setStatus((s) => (s ? { ...s, data: { markdown: draft }, dataIsEdited: true } : s));
      setDraft(null);
      setNote("Summary saved.");
    } catch (e) {
      setError("Could not save the summary: " + messageOf(e));
    } finally {
      setSavingDraft(false);
    }
  };

  const markdown = markdownOf(status?.data ?? null);
  const startedAt = status?.start ? Date.parse(status.start) : NaN;
  const elapsed = Number.isNaN(startedAt) ? null : Math.max(0, (now - startedAt) / 1000);

  // Why no summary can be written is said once, by its note: not again as a failure of that same
  // cause, nor as a state. Without a model there is nothing to write with.
  const told = unready !== null && !pending;
  const noModel = told && unready === NO_SUMMARY_MODEL;
  const failedAlike = status?.status === "failed" && (noModel || /^Model file not found/.test(status.error ?? ""));
  const failureTold = told && failedAlike;
  let state = "";
  if (status === null) state = unread ? "" : "Reading the summary\u2026";
  else if (told && !markdown && (status.status !== "failed" || failureTold)) state = "";
  else if (pending) state = "Writing the summary\u2026 " + formatElapsed(elapsed);
  else if (status.status === "failed")
    state = status.dataIsPrevious ? "The new summary failed; the one shown is the previous summary." : "The last summary failed.";
  else if (status.status === "cancelled")
    state = status.dataIsPrevious
      ? "The new summary was cancelled; the one shown is the previous summary."
      : "The last summary was cancelled.";
  else if (!markdown) state = "No summary yet.";

  // A meeting without a line has nothing a model could summarise.
  const nothing = transcript !== null && transcript.trim() === "";
  const edited = status?.status === "completed" && status.dataIsEdited === true && markdown !== null;
  const writing = (
    <div class="summary-controls">
      <Templates templates={templates} value={template} disabled={pending || starting} onChange={chooseTemplate} />
      <div class="controls">
        {pending ? (
          <button type="button" class="danger" onClick={() => void cancel()}>
            Cancel summary
          </button>
        ) : (
          <button
            type="button"
            class={markdown || nothing ? "" : "primary"}
            onClick={() => (edited ? setReplacing(true) : void generate())}
            disabled={starting || transcript === null || nothing || template === "" || draft !== null || noModel}
          >
            {nothing ? "Nothing to summarise: no transcript" : markdown ? "Write a new summary" : "Write summary"}
          </button>
        )}
      </div>
    </div>
  );

  return (
    <section class="card summary-card" aria-labelledby="summary-heading" data-auto-summary={autoPlan}>
      <div class="card-head">
        <h2 id="summary-heading">Summary</h2>
        {markdown && !pending && draft === null && (
          <div class="controls">
            <button type="button" onClick={() => setDraft(markdown)}>
              Edit summary
            </button>
            <button type="button" onClick={() => void copy(markdown)}>
              Copy summary
            </button>
          </div>
        )}
      </div>
      {pending && <div class="progress" role="progressbar" aria-label="Summary progress" aria-valuetext={state} />}
      <p class="muted summary-state" role="status" aria-label="Summary state">
        {note ?? state}
      </p>
      {told && (
        <p class="summary-unready" role="note" aria-label="Summaries not set up">
          {unready + " "}
          <a href="/settings.html#summaries">Open the Summaries settings</a>
        </p>
      )}
      {status?.status === "failed" && status.error && !failureTold && <ModelProblem lead="The summary could not be written:" raw={status.error} />}
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
      {draft !== null ? (
        <form
          class="summary-edit"
          onSubmit={(e) => {
            e.preventDefault();
            void saveDraft();
          }}
        >
          <div class="field">
            <label for="summary-text">Summary text</label>
            <textarea
              id="summary-text"
              rows={14}
              value={draft}
              disabled={savingDraft}
              onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </div>
          <div class="controls">
            <button type="submit" class="primary" disabled={savingDraft}>
              Save summary
            </button>
            <button type="button" onClick={() => setDraft(null)} disabled={savingDraft}>
              Discard changes
            </button>
          </div>
        </form>
      ) : (
        markdown && (
          <article class="summary" aria-label="Summary">
            <Markdown text={withoutOpeningHeading(markdown, "Summary")} headingsFrom={3} />
          </article>
        )
      )}
      {draft === null && writing}
      {replacing && (
        <ConfirmDialog
          title="Replace your edited summary?"
          confirm="Replace summary"
          busy={false}
          onConfirm={() => {
            setReplacing(false);
            void generate();
          }}
          onCancel={() => setReplacing(false)}
        >
          <p>You changed this summary by hand. A new summary takes its place, and your changes are lost.</p>
        </ConfirmDialog>
      )}
      {asking !== null && <AutoSummaryQuestion provider={asking} onAnswer={(always) => void answer(always)} onLater={() => setAsking(null)} />}
    </section>
  );
}

// The card is headed "Summary" already: a summary that opens with that heading shows it once.
// Only what is shown changes; the stored and copied text keeps it.
function withoutOpeningHeading(markdown: string, heading: string): string {
  const first = /^\s*#{1,6}[ \t]+(.+?)[ \t#]*(?:\r?\n|$)/.exec(markdown);
  if (!first || first[1].trim().toLowerCase() !== heading.toLowerCase()) return markdown;
  return markdown.slice(first[0].length);
}
