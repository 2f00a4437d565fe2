// What went wrong when a model was asked, in words a person can act on; the text the program got
// stays one click away under "Details" for whoever needs it (a server's own message, say).
import type { ComponentChildren } from "preact";
import { modelProblemWords, Problem } from "../ui/problem";

// A model call that ended because the person stopped it.
export function isCancelled(raw: string): boolean {
  return /cancelled/i.test(raw);
}

// `lead` names the task ("Could not find action items:"); the explanation follows it.
export function ModelProblem({ lead, raw, children }: { lead: string; raw: string; children?: ComponentChildren }) {
  return (
    <Problem lead={lead} raw={raw} plain={modelProblemWords(raw)} class="model-problem">
      {children}
    </Problem>
  );
}
