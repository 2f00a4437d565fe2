// "Import a link": a web link's audio downloaded and imported as a new meeting, with the media's
// title proposed while typing, the import's progress and a way to cancel it.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/link_import_commands";
import type { ImportProgress } from "../bridge/import_commands";
import { detailsHref } from "./meeting_list";
import { Problem } from "../ui/problem";
import { importWords } from "./import_words";

type State =
  | { kind: "idle" }
  | { kind: "running"; progress: ImportProgress | null }
  | { kind: "done"; meetingId: string; title: string }
  | { kind: "failed"; text: string };

function looksLikeLink(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(text.trim());
}

export function ImportLink({ events, onImported }: { events: EventStream; onImported: () => void }) {
  const [url, setUrl] = useState("");
  const [title, setTitle] = useState("");
  const [proposed, setProposed] = useState<string | null>(null);
  const [state, setState] = useState<State>({ kind: "idle" });
  // What the import said beside its outcome (no speech found, a file of its folder not written).
  const [warning, setWarning] = useState<string | null>(null);
  const running = useRef(false);
  // The start call while it is under way: a cancel waits for it, as the back end only cancels an
  // import it has begun.
  const starting = useRef<Promise<void> | null>(null);

  // The title lookup follows the typing, half a second after it stops.
  useEffect(() => {
    setProposed(null);
    if (!looksLikeLink(url)) return;
    let gone = false;
    const timer = setTimeout(() => {
      invoke("fetch_url_title_command", { url })
        .then((found) => {
          if (!gone) setProposed(found);
        })
        .catch(() => {
          // no title to offer
        });
    }, 500);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [url]);

  useEffect(() => {
    const offs = [
      events.on("import-progress", (progress) => {
        if (running.current) setState({ kind: "running", progress });
        // Another import began (a file's): an earlier failure here is old news.
        else setState((s) => (s.kind === "failed" ? { kind: "idle" } : s));
      }),
      events.on("import-warning", (w) => {
        if (!running.current) return;
        const text = w.details ? w.warning + ". " + w.details : w.warning;
        setWarning((shown) => (shown ? shown + " " + text : text));
      }),
      events.on("import-complete", (done) => {
        if (!running.current) return;
        running.current = false;
        setState({ kind: "done", meetingId: done.meeting_id, title: done.title });
        onImported();
        setUrl("");
        setTitle("");
      }),
      events.on("import-error", (failed) => {
        if (!running.current) return;
        running.current = false;
        setState({ kind: "failed", text: failed.error });
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [events, onImported]);

  const start = async () => {
    running.current = true;
    setWarning(null);
    setState({ kind: "running", progress: null });
    const begun = (async () => {
      // The engine and model of the transcription settings, as recordings use them.
      const config = await invoke("api_get_transcript_config").catch(() => null);
      const provider = config?.provider ?? null;
      await invoke("start_url_import_command", {
        url,
        title: title.trim() !== "" ? title : null,
        language: null,
        model: provider === "customEndpoint" || !config?.model ? null : config.model,
        provider,
      });
    })();
    starting.current = begun;
    try {
      await begun;
    } catch (e) {
      running.current = false;
      setState({ kind: "failed", text: messageOf(e) });
    } finally {
      if (starting.current === begun) starting.current = null;
    }
  };

  const cancel = async () => {
    try {
      await starting.current?.catch(() => undefined);
      if (!running.current) return;
      await invoke("cancel_import_command");
    } catch (e) {
      setState({ kind: "failed", text: messageOf(e) });
    }
  };

  const busy = state.kind === "running";
  return (
    <section class="import-part" aria-labelledby="import-link-heading">
      <h3 id="import-link-heading">Import a link</h3>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void start();
        }}
      >
        <div class="field">
          <label for="import-link-url">Link to import</label>
          <input
            id="import-link-url"
            type="url"
            autocomplete="off"
            placeholder="https://"
            value={url}
            disabled={busy}
            onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <div class="field">
          <label for="import-link-title">Title of the new meeting</label>
          <input
            id="import-link-title"
            type="text"
            autocomplete="off"
            placeholder={proposed ?? "The media's own title"}
            value={title}
            disabled={busy}
            onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <p class="muted" role="status" aria-label="Proposed title">
          {proposed !== null ? "Found the title \u201c" + proposed + "\u201d." : ""}
        </p>
        <div class="row-actions">
          <button type="submit" class="primary" disabled={busy || url.trim() === ""}>
            Import link
          </button>
          {busy && (
            <button type="button" onClick={() => void cancel()}>
              Cancel import
            </button>
          )}
        </div>
      </form>
      {state.kind === "running" && (
        <div>
          <progress aria-label="Link import progress" max={100} value={state.progress?.progress_percentage ?? 0} />
          <p class="muted" role="status" aria-label="Link import state">
            {state.progress?.message ?? "Starting the import\u2026"}
          </p>
        </div>
      )}
      {state.kind === "done" && (
        <p role="status" aria-label="Link import state">
          Imported <a href={detailsHref(state.meetingId)}>{state.title}</a>.
        </p>
      )}
      {warning && (
        <p class="muted" role="status" aria-label="Link import warning">
          {warning}
        </p>
      )}
      {state.kind === "failed" && (state.text === "Import cancelled"
        ? <p class="inline-error" role="alert" aria-label="Link import result">The import was cancelled; nothing was kept.</p>
        : <Problem raw={state.text} plain={importWords(state.text)} label="Link import result" />)}
    </section>
  );
}
