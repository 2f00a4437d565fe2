// What went wrong when a model was asked, in words a person can act on; the text the program got
// stays one click away under "Details" for whoever needs it (a server's own message, say).
import type { ComponentChildren } from "preact";

// A model call that ended because the person stopped it.
export function isCancelled(raw: string): boolean {
  return /cancelled/i.test(raw);
}

// The status a provider refusal names: "LLM API request failed: 404 Not Found: ..." -> 404.
function refusalStatus(raw: string): number | null {
  const m = /^LLM API request failed: (\d{3})\b/.exec(raw);
  return m ? Number(m[1]) : null;
}

// One plain sentence of what happened and what to try; null when the text is plain already.
export function explainModelError(raw: string): string | null {
  if (isCancelled(raw)) return "Stopped before the model answered.";
  if (raw.startsWith("This model reads ")) return null;
  if (raw.includes("No JSON array in LLM response"))
    return "The model's answer had no list of action items. Try again, or pick another model.";
  const stalled = /^LLM answer stalled: .* for (\d+) seconds/.exec(raw);
  if (stalled)
    return "The model's server stopped in the middle of its answer: nothing came for " + stalled[1] + " seconds. Check that it is still running, then try again.";
  if (/timed out/i.test(raw)) return "The model did not answer in time. Check that its server is running and not overloaded, then try again.";
  if (raw.startsWith("Failed to send request to LLM"))
    return "The model's server could not be reached. Check its address in Settings and that it is running.";
  if (raw.startsWith("API key not found for")) return "No API key is set for this provider. Add one in Settings.";
  if (raw.startsWith("Custom OpenAI endpoint not configured") || raw.startsWith("Custom OpenAI provider selected but no configuration"))
    return "The custom model server is not set up yet. Enter its address in Settings.";
  if (/context (size|length|window)|too many tokens|maximum context|exceeds the/i.test(raw))
    return "The meeting is too long for this model's context window. Pick a model that reads more, or a shorter meeting.";
  const status = refusalStatus(raw);
  if (status === 401 || status === 403) return "The model's provider refused the API key. Check the key in Settings.";
  if (status === 404) return "The model's server does not know this model or address. Check the model name and the address in Settings.";
  if (status === 429) return "The model's provider is limiting requests right now. Wait a little, then try again.";
  if (status !== null && status >= 500) return "The model's server had a problem of its own. Try again later, or pick another model.";
  if (status !== null || raw.startsWith("LLM API request failed"))
    return "The model's provider turned the request down. Try again, or pick another model.";
  if (raw.startsWith("Failed to parse LLM response") || raw.startsWith("No content in LLM response") || raw.startsWith("No text content in LLM response"))
    return "The model's answer could not be read. Try again, or pick another model.";
  if (/^(Meeting has|Question must|No language model is chosen)/.test(raw)) return null;
  return "Something went wrong while asking the model. Try again, or pick another model.";
}

// `lead` names the task ("Could not find action items:"); the explanation follows it.
export function ModelProblem({ lead, raw, children }: { lead: string; raw: string; children?: ComponentChildren }) {
  const plain = explainModelError(raw);
  return (
    <div class="inline-error model-problem" role="alert">
      <p>
        {lead} {plain ?? raw}
      </p>
      {plain !== null && (
        <details>
          <summary>Details</summary>
          <pre>{raw}</pre>
        </details>
      )}
      {children}
    </div>
  );
}
