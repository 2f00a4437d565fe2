// Dictation history: the past dictations, newest first, with the app and the time of each, to copy
// again, correct in place or delete (with undo), and how to paste the newest again; and the
// replacements dictation applies to every take, typed here or learned from corrections. The list follows "dictation-history-changed".
import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type {
  DictationEntry,
  DictationReplacement,
  DictationSettings,
  DictationWorkspace,
} from "../bridge/dictation_commands";
import "../bridge/dictation_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { shortcutWords } from "./shortcut_capture";

const PAGE = 25;

// "Today, 10:42", "Yesterday, 18:05", "3 Mar, 09:12", or with the year when it is not this one.
export function whenDictated(createdAt: string, now = new Date()): string {
  const at = new Date(createdAt);
  if (Number.isNaN(at.getTime())) return createdAt;
  const time = at.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((day(now) - day(at)) / 86_400_000);
  if (days === 0) return "Today, " + time;
  if (days === 1) return "Yesterday, " + time;
  const sameYear = at.getFullYear() === now.getFullYear();
  const date = at.toLocaleDateString(undefined, sameYear ? { day: "numeric", month: "short" } : { day: "numeric", month: "short", year: "numeric" });
  return date + ", " + time;
}

function seconds(duration: number): string {
  if (!(duration > 0)) return "";
  if (duration < 60) return Math.max(1, Math.round(duration)) + " s";
  const m = Math.floor(duration / 60);
  return m + " min " + String(Math.round(duration % 60)).padStart(2, "0") + " s";
}

// What the empty history says: what will appear here and how to get it there.
function emptyText(settings: DictationSettings | null): string {
  const keys = (settings && shortcutWords(settings.shortcut)) || "the dictation shortcut";
  if (settings && !settings.saveHistory) return "Dictations are not being kept: saving the history is turned off.";
  const how = settings?.mode === "toggle"
    ? `press ${keys} in any app, speak, and press it again`
    : `hold ${keys} in any app and speak`;
  const first = how[0]!.toUpperCase() + how.slice(1);
  return `Nothing dictated yet. ${first}: the text is typed where your cursor is, and it appears here with the app it went to, newest first.`;
}

// Dictation is turned on in a view of its own.
function TurnOnFirst() {
  return (
    <p class="dhist-empty">
      {"Dictation is turned off. Turn it on under "}
      <a href="/settings.html#dictation">Settings → Dictation</a>
      {" first."}
    </p>
  );
}

// How to paste the last dictation again: there is no button for it, since the page itself would
// be the app in front; the tray menu and the paste-last shortcut type it into the app in front.
function pasteLastText(settings: DictationSettings | null): string {
  const keys = settings?.enabled ? shortcutWords(settings.pasteLastShortcut) : "";
  const how = keys !== "" ? `press ${keys} or choose Paste Last Dictation in the tray menu` : "choose Paste Last Dictation in the tray menu";
  return `To paste the newest one again where your cursor is, ${how}.`;
}

// How long the Copy button says "Copied".
const COPIED_MS = 2000;

function EntryItem({ entry, busy, onCopy, onDelete, onSave }: {
  entry: DictationEntry;
  busy: boolean;
  onCopy: () => Promise<boolean>;
  onDelete: () => void;
  // Answers the refusal text, or null once the text is saved.
  onSave: (text: string | null) => Promise<string | null>;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const when = whenDictated(entry.createdAt);
  useEffect(() => {
    if (draft !== null) area.current?.focus();
  }, [draft !== null]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const edit = (text: string | null) => {
    setProblem(null);
    setDraft(text);
  };
  const save = async (text: string | null) => {
    const refusal = await onSave(text);
    setProblem(refusal);
    if (refusal === null) setDraft(null);
  };
  const copy = async () => {
    if (await onCopy()) setCopied(true);
  };
  const facts = [entry.appName, seconds(entry.durationSeconds)].filter((f) => f !== "");

  return (
    <li class={"dhist-entry" + (draft !== null ? " editing" : "")} aria-label={"Dictation, " + when}>
      <div class="dhist-top">
        <p class="dhist-meta">
          <time dateTime={entry.createdAt}>{when}</time>
          {facts.map((f) => <span key={f}>{f}</span>)}
        </p>
        {draft === null && (
          <div class="dhist-actions">
            <button type="button" onClick={() => void copy()} disabled={busy}>{copied ? "Copied" : "Copy"}</button>
            <button type="button" onClick={() => edit(entry.text)} disabled={busy}>Edit</button>
            <button type="button" class="dhist-delete" onClick={onDelete} disabled={busy}>Delete</button>
          </div>
        )}
      </div>
      {draft === null ? (
        <p class="dhist-text">{entry.text}</p>
      ) : (
        <form class="dhist-edit" onSubmit={(e) => { e.preventDefault(); void save(draft); }}>
          <textarea ref={area} rows={Math.min(8, Math.max(2, Math.ceil(draft.length / 70)))} value={draft}
                    aria-label="Text of this dictation"
                    onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)}
                    onKeyDown={(e) => {
                      if (e.key === "Escape") edit(null);
                      else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                        e.preventDefault();
                        void save(draft);
                      }
                    }} />
          {problem !== null && <p class="field-problem" role="alert">{problem}</p>}
          <div class="controls">
            <button type="submit" class="primary" disabled={busy}>Save text</button>
            <button type="button" onClick={() => edit(null)} disabled={busy}>Cancel</button>
            {entry.rawText !== entry.text && entry.rawText.trim() !== "" && (
              <button type="button" class="quiet" onClick={() => void save(null)} disabled={busy}>
                Go back to what was heard
              </button>
            )}
          </div>
        </form>
      )}
    </li>
  );
}

function ReplacementList({ replacements, busy, onDelete }: {
  replacements: DictationReplacement[];
  busy: boolean;
  onDelete: (r: DictationReplacement) => void;
}) {
  if (replacements.length === 0)
    return <p class="muted">No replacements yet. Add a word dictation keeps getting wrong, and how you want it written.</p>;
  return (
    <ul class="dhist-replacements" aria-label="Replacements">
      {replacements.map((r) => (
        <li key={r.id}>
          <span class="dhist-heard">{r.heard}</span>
          <span class="dhist-arrow" aria-hidden="true">{"\u2192"}</span>
          <span class="visually-hidden">becomes</span>
          <span class="dhist-corrected">{r.corrected}</span>
          {r.learned && <span class="badge" title="Learned from one of your corrections">Learned</span>}
          <button type="button" class="quiet" aria-label={"Delete replacement " + r.heard} disabled={busy}
                  onClick={() => onDelete(r)}>Delete</button>
        </li>
      ))}
    </ul>
  );
}

export function DictationHistorySection({ events }: { events: EventStream }) {
  const [workspace, setWorkspace] = useState<DictationWorkspace | null>(null);
  const [settings, setSettings] = useState<DictationSettings | null>(null);
  const [shown, setShown] = useState(PAGE);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  // The entry deleted last and where it stood, offered back in its place.
  const [deleted, setDeleted] = useState<{ entry: DictationEntry; at: number } | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [heard, setHeard] = useState("");
  const [corrected, setCorrected] = useState("");
  const heardInput = useRef<HTMLInputElement>(null);

  const reload = () =>
    invoke("dictation_history").then(setWorkspace, (error) => setNotice({ kind: "error", text: messageOf(error) }));

  useEffect(() => {
    void reload();
    invoke("dictation_get_settings").then(setSettings, () => setSettings(null));
    const offChanged = events.on("dictation-history-changed", () => void reload());
    const offConnected = events.onConnected((again) => { if (again) void reload(); });
    return () => {
      offChanged();
      offConnected();
    };
  }, [events]);

  // Runs one change; the list is read again afterwards whatever happened.
  const run = async (change: () => Promise<unknown>, done?: string): Promise<boolean> => {
    setBusy(true);
    setNotice(null);
    try {
      await change();
      if (done) setNotice({ kind: "info", text: done });
      return true;
    } catch (error) {
      setNotice({ kind: "error", text: messageOf(error) });
      return false;
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const copy = async (entry: DictationEntry) => {
    setNotice(null);
    try {
      await invoke("dictation_copy", { text: entry.text });
      return true;
    } catch (error) {
      setNotice({ kind: "error", text: "Could not copy the dictation: " + messageOf(error) });
      return false;
    }
  };

  const saveText = async (entry: DictationEntry, text: string | null): Promise<string | null> => {
    setBusy(true);
    try {
      await invoke("dictation_edit_history", text === null ? { id: entry.id, restore: true } : { id: entry.id, text, restore: false });
      return null;
    } catch (error) {
      return messageOf(error);
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const remove = (entry: DictationEntry, at: number) =>
    run(async () => {
      await invoke("dictation_delete_history", { id: entry.id });
      setDeleted({ entry, at });
    });

  const undo = async () => {
    if (!deleted) return;
    const { entry } = deleted;
    if (await run(() => invoke("dictation_restore_history", { entry }))) setDeleted(null);
  };

  const clearAll = async () => {
    setConfirmClear(false);
    setDeleted(null);
    await run(() => invoke("dictation_delete_history", {}), "The dictation history is cleared. Your replacements are kept.");
  };

  const addReplacement = async (e: Event) => {
    e.preventDefault();
    const known = workspace?.replacements.find((r) => r.heard.toLowerCase() === heard.trim().toLowerCase());
    const ok = await run(() => invoke("dictation_save_replacement", { heard, corrected }),
                         known ? `Updated the replacement for \u201c${known.heard}\u201d.` : undefined);
    if (ok) {
      setHeard("");
      setCorrected("");
      heardInput.current?.focus();
    }
  };

  const entries = workspace?.entries ?? [];
  const visible = entries.slice(0, shown);
  const undoRow = deleted !== null && (
    <li>
      <div class="dhist-undo" role="status" aria-label="Deleted dictation">
        <span>Deleted: <q>{deleted.entry.text}</q></span>
        <button type="button" onClick={() => void undo()} disabled={busy}>Undo</button>
        <button type="button" class="quiet" onClick={() => setDeleted(null)}>Dismiss</button>
      </div>
    </li>
  );
  return (
    <section class="card dhist" aria-labelledby="dictation-history-heading">
      <h2 id="dictation-history-heading">Dictation history</h2>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Dictation history notice" />
      {workspace === null ? (
        notice === null && <p class="muted">Reading the dictation history{"\u2026"}</p>
      ) : entries.length === 0 && deleted === null ? (
        <>
          {settings && !settings.enabled && settings.saveHistory && <TurnOnFirst />}
          <p class="dhist-empty">{emptyText(settings)}</p>
        </>
      ) : (
        <>
          <div class="dhist-head">
            <p class="muted">
              {entries.length === 1 ? "1 dictation" : entries.length + " dictations"}, newest first. The last 500 are kept.
              {" " + pasteLastText(settings)}
            </p>
            {!confirmClear && entries.length > 0 && (
              <button type="button" class="quiet" onClick={() => setConfirmClear(true)} disabled={busy}>Clear history</button>
            )}
          </div>
          {confirmClear && (
            <div class="dhist-confirm" role="group" aria-label="Clear the history">
              <span>
                Delete {entries.length === 1 ? "the only dictation" : "all " + entries.length + " dictations"}? Your replacements stay.
              </span>
              <button type="button" class="danger" onClick={() => void clearAll()}>Delete all</button>
              <button type="button" onClick={() => setConfirmClear(false)}>Keep them</button>
            </div>
          )}
          <ol class="dhist-entries" aria-label="Dictations">
            {visible.map((entry, i) => (
              <Fragment key={entry.id + entry.createdAt}>
                {deleted !== null && deleted.at === i && undoRow}
                <EntryItem entry={entry} busy={busy}
                           onCopy={() => copy(entry)}
                           onDelete={() => void remove(entry, i)}
                           onSave={(text) => saveText(entry, text)} />
              </Fragment>
            ))}
            {deleted !== null && deleted.at >= visible.length && undoRow}
          </ol>
          {entries.length > shown && (
            <button type="button" onClick={() => setShown((n) => n + PAGE)}>
              Show {Math.min(PAGE, entries.length - shown)} older
            </button>
          )}
        </>
      )}

      <h3 id="dictation-replacements-heading">Replacements</h3>
      <p class="muted">
        When dictation hears a phrase on the left, it writes yours instead, in any app. Phrases marked
        {" "}<span class="badge">Learned</span>{" "}come from your corrections above.
      </p>
      {workspace !== null && (
        <ReplacementList replacements={workspace.replacements} busy={busy}
                         onDelete={(r) => void run(() => invoke("dictation_delete_replacement", { id: r.id }),
                                                   `Removed the replacement for \u201c${r.heard}\u201d.`)} />
      )}
      <form class="dhist-add" onSubmit={addReplacement} aria-label="Add a replacement">
        <div class="field">
          <label for="dhist-heard">When dictation hears</label>
          <input id="dhist-heard" ref={heardInput} value={heard} maxLength={200} placeholder="post gres"
                 onInput={(e) => setHeard((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="dhist-corrected">Write</label>
          <input id="dhist-corrected" value={corrected} maxLength={500} placeholder="PostgreSQL"
                 onInput={(e) => setCorrected((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <button type="submit" disabled={busy || heard.trim() === "" || corrected.trim() === ""}>Add replacement</button>
      </form>
    </section>
  );
}
