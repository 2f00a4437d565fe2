// Search as you type over the stored transcripts: one request at a time, and when the text
// changes meanwhile only its latest form is asked next, so a fast typist neither floods the back
// end nor sees an older answer replace a newer one.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { TranscriptSearchHit } from "../bridge/meetings_commands";

export interface SearchOutcome {
  query: string;  // the text these hits answer
  hits: TranscriptSearchHit[];
}

export function useTranscriptSearch(query: string) {
  const [outcome, setOutcome] = useState<SearchOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const wanted = useRef("");
  const running = useRef(false);

  useEffect(() => {
    wanted.current = query.trim();
    if (wanted.current === "") {
      setOutcome(null);
      setError(null);
      return;
    }
    setError(null);
    if (running.current) return;
    running.current = true;
    void (async () => {
      try {
        for (let asked = wanted.current; asked !== ""; asked = wanted.current) {
          try {
            const hits = await invoke("api_search_transcripts", { query: asked });
            if (wanted.current !== asked) continue;
            setOutcome({ query: asked, hits });
            setError(null);
          } catch (e) {
            if (wanted.current !== asked) continue;
            setError(messageOf(e));
          }
          break;
        }
      } finally {
        running.current = false;
      }
    })();
  }, [query]);

  const trimmed = query.trim();
  const pending = trimmed !== "" && error === null && outcome?.query !== trimmed;
  return { outcome: trimmed === "" ? null : outcome, error: trimmed === "" ? null : error, pending };
}
