// What every road of set-up shares: the meeting library being prepared, the summary model that
// completing configures, and the closing card with its hint, the way back and the finish.
import { useState } from "preact/hooks";
import { messageOf } from "../bridge/client";
import type { Notice } from "../ui/notice";
import type { LibrarySetUp } from "./database_setup";

export type Library = { phase: "working" } | ({ phase: "ready" } & LibrarySetUp) | { phase: "failed"; error: string };

// The built-in summary model that completing onboarding configures.
export const SUMMARY_MODEL = "gemma4:e4b";

// The hint while the library is not ready yet, else null.
export function libraryHint(library: Library): string | null {
  if (library.phase === "working") return "Waiting for the meeting library\u2026";
  if (library.phase === "failed") return "The meeting library has to be set up first.";
  return null;
}

// What a road is handed: the notice of the page, the steps' saves still on their way, and the
// opening of the recorder.
export interface RoadEnds {
  report: (notice: Notice | null) => void;
  saved: () => Promise<void>;
  onDone: () => void;
}

// The road's finish: `work` completes set-up once the kept steps are saved (a later save would
// undo the completion), then the recorder opens; a failure is told and the button given back.
export function useFinish({ report, saved, onDone }: RoadEnds) {
  const [finishing, setFinishing] = useState(false);
  const finish = async (work: () => Promise<void>) => {
    setFinishing(true);
    report(null);
    try {
      await saved();
      await work();
      onDone();
    } catch (error) {
      report({ kind: "error", text: "Set-up could not be finished: " + messageOf(error) });
      setFinishing(false);
    }
  };
  return { finishing, finish };
}

// `next`: the card goes on to the road's next step instead of finishing.
export function FinishCard({ hint, ready, finishing, next = false, onFinish, onBack }: {
  hint: string;
  ready: boolean;
  finishing: boolean;
  next?: boolean;
  onFinish: () => void;
  onBack: () => void;
}) {
  return (
    <section class="card" aria-labelledby="finish-heading">
      <h2 id="finish-heading">{next ? "Next" : "Finish"}</h2>
      <p class="muted">{hint}</p>
      <div class="controls">
        <button type="button" class="primary" disabled={!ready || finishing} onClick={onFinish}>
          {next ? (finishing ? "Keeping your choice\u2026" : "Continue") : finishing ? "Finishing\u2026" : "Start using vantiro log"}
        </button>
        <button type="button" disabled={finishing} onClick={onBack}>Back</button>
      </div>
    </section>
  );
}
