// Settings are stored as they change: a switch or a choice at once, typed text after a short
// pause. Each section shows a quiet "Saved" mark, or why a save was refused. Saves of one section
// run one after another, the latest value last; the page waits for those still pending before it
// is left, so nothing typed is lost.
import { createContext } from "preact";
import { useCallback, useContext, useEffect, useRef, useState } from "preact/hooks";
import { messageOf } from "../bridge/client";

export type SaveState =
  | { phase: "idle" }
  | { phase: "saving" }
  | { phase: "saved"; words: string }
  | { phase: "refused"; text: string };

// How long typing pauses before the text is stored.
export const TYPING_PAUSE_MS = 600;

// The saves a page has not finished yet; the page lets nothing go before they are done.
export class PendingSaves {
  private flushes = new Set<() => Promise<void>>();

  add(flush: () => Promise<void>): () => void {
    this.flushes.add(flush);
    return () => this.flushes.delete(flush);
  }

  async finish(): Promise<void> {
    await Promise.all([...this.flushes].map((f) => f().catch(() => undefined)));
  }
}

// "Failed to save recording preferences: Choose an absolute folder" says "not saved" twice: the
// mark keeps the reason.
function refusalWords(text: string): string {
  const reason = /^(?:Failed to save|Could not save)[^:]*:\s*(.+)$/s.exec(text);
  return reason ? reason[1]! : text;
}

export const PendingSavesContext = createContext<PendingSaves | null>(null);

// `store` is given the value to keep and whether that value is still the latest asked for (a
// re-read after the save must not undo typing that came meanwhile). What it throws is shown.
export function useAutosave<T>(store: (value: T, latest: () => boolean) => Promise<string | void>) {
  const [state, setState] = useState<SaveState>({ phase: "idle" });
  // When a save was last asked for: a section with several shows the latest one's mark.
  const [askedAt, setAskedAt] = useState(0);
  const storeRef = useRef(store);
  storeRef.current = store;
  const waiting = useRef<{ value: T } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const running = useRef<Promise<void> | null>(null);
  const asked = useRef(0);
  const gone = useRef(false);

  const run = useCallback(async (): Promise<void> => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    while (running.current) await running.current;
    const next = waiting.current;
    if (next === null) return;
    waiting.current = null;
    const turn = asked.current;
    const latest = () => turn === asked.current && waiting.current === null;
    if (!gone.current) setState({ phase: "saving" });
    const work = (async () => {
      try {
        const words = await storeRef.current(next.value, latest);
        if (!gone.current && latest()) setState({ phase: "saved", words: words || "Saved" });
      } catch (error) {
        if (!gone.current && latest()) setState({ phase: "refused", text: refusalWords(messageOf(error)) });
      }
    })();
    running.current = work;
    try {
      await work;
    } finally {
      running.current = null;
    }
    if (waiting.current !== null && timer.current === null) await run();
  }, []);

  // Stores `value` at once.
  const now = useCallback((value: T) => {
    asked.current += 1;
    waiting.current = { value };
    setState({ phase: "saving" });
    setAskedAt(performance.now());
    void run();
  }, [run]);

  // Stores `value` once typing pauses.
  const later = useCallback((value: T) => {
    asked.current += 1;
    waiting.current = { value };
    // No mark while typing: an earlier "Saved" would not be true of the words now.
    setState((s) => (s.phase === "idle" ? s : { phase: "idle" }));
    setAskedAt(performance.now());
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void run();
    }, TYPING_PAUSE_MS);
  }, [run]);

  // Forgets a value not yet stored (the section was changed in a way that makes it moot).
  const drop = useCallback(() => {
    asked.current += 1;
    waiting.current = null;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setState({ phase: "idle" });
  }, []);

  const pending = useContext(PendingSavesContext);
  useEffect(() => {
    gone.current = false;
    const off = pending?.add(run);
    return () => {
      // A section that goes away (another view chosen) still stores what was typed.
      gone.current = true;
      off?.();
      void run();
    };
  }, [pending, run]);

  return { state, askedAt, now, later, flush: run, drop };
}

// The one mark of a section with several savers: a refusal first, else the latest asked for.
export function markOf(...savers: { state: SaveState; askedAt: number }[]): SaveState {
  const refused = savers.find((s) => s.state.phase === "refused");
  if (refused) return refused.state;
  return savers.reduce((a, b) => (b.askedAt > a.askedAt ? b : a)).state;
}

// The section's quiet mark: "Saving…", "Saved", or the refusal in words. `failing`: what was
// saved does not work (its check failed), said instead of the tick.
export function SaveMark({ state, label = "Save state", failing = null }: { state: SaveState; label?: string; failing?: string | null }) {
  return (
    <>
      <p class="save-mark" role="status" aria-label={label}>
        {state.phase === "saving" && <span class="muted">Saving{"\u2026"}</span>}
        {state.phase === "saved" && failing === null && <span class="saved">{"\u2713 " + state.words}</span>}
        {state.phase === "saved" && failing !== null && <span class="saved-failing">{"Saved, but not working: " + failing}</span>}
      </p>
      {state.phase === "refused" && (
        <p class="inline-error save-refused" role="alert">{"Not saved: " + state.text}</p>
      )}
    </>
  );
}

// Keeps the page until pending saves are done when a link leaves it, and asks them to finish when
// the window goes anyway.
export function useFinishSavesBeforeLeaving(pending: PendingSaves) {
  useEffect(() => {
    const click = (e: MouseEvent) => {
      if (e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
      const link = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!link || link.target !== "" || link.hasAttribute("download")) return;
      const to = new URL(link.href, location.href);
      if (to.origin !== location.origin || (to.pathname === location.pathname && to.search === location.search)) return;
      e.preventDefault();
      void pending.finish().then(() => location.assign(to.href));
    };
    const hide = () => void pending.finish();
    document.addEventListener("click", click);
    addEventListener("pagehide", hide);
    return () => {
      document.removeEventListener("click", click);
      removeEventListener("pagehide", hide);
    };
  }, [pending]);
}
