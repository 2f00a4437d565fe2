// A failure said in words a person can act on, with the text the program got one click away under
// "Details" (a server's own message, say). `plainWords` reads the texts of model servers,
// transcription services, Ollama and the desktop; it gives null for a text that is plain already.
import type { ComponentChildren } from "preact";
import type { Notice } from "./notice";

// The status a refusal names: "LLM API request failed: 404 Not Found: ...",
// "HTTP 401 Unauthorized from <address>: ...", "Connection failed with status 401 ...".
function statusIn(raw: string, pattern: RegExp): number | null {
  const m = pattern.exec(raw);
  return m ? Number(m[1]) : null;
}

// The server's own sentence in a refusal's body: {"error":{"message":...}}, {"error":...},
// {"message":...}, {"detail":...}, or a short line of plain text.
function serverSaid(body: string): string | null {
  const text = body.trim();
  if (text === "") return null;
  try {
    const v = JSON.parse(text);
    const said = v?.error?.message ?? (typeof v?.error === "string" ? v.error : null) ?? v?.message ?? v?.detail;
    return typeof said === "string" && said.trim() !== "" ? said.trim() : null;
  } catch {
    return text.length <= 300 && !text.includes("\n") && !text.startsWith("<") ? text : null;
  }
}

const quoted = (said: string) => "\u201c" + said.replace(/[.\s]+$/, "") + ".\u201d";

const stalled = (raw: string) => /No data received for|sent nothing for|stopped answering/i.test(raw);
// A server that closed the connection in the middle of its answer (stopped or killed).
const wentAway = (raw: string) =>
  /transfer closed with|Connection reset|Recv failure|Empty reply from server|connection (was )?closed/i.test(raw);
const unreachable = (raw: string) =>
  /Couldn't connect|Failed to connect|Connection refused|Could not resolve|Couldn't resolve|Cannot connect to/i.test(raw);

// The model asked for a summary, an answer, an e-mail or action items.
function modelWords(raw: string): string | null {
  // A part of a long meeting the model would not summarise: no summary of the rest is made.
  const part = /^Part (\d+) of (\d+) of the meeting could not be summarised, so no summary was made: (.*)$/s.exec(raw);
  if (part) {
    const why = modelWords(part[3]);
    return "No summary was made: part " + part[1] + " of the meeting's " + part[2] +
      " parts could not be summarised, and a summary of the others would read as one of the whole meeting." + (why ? " " + why : "");
  }
  // A later step of a long meeting's summary, after its parts were summarised.
  const step = /^The (summaries of the meeting's parts could not be combined|summary could not be written from the meeting's parts), so no summary was made: (.*)$/s.exec(raw);
  if (step) {
    const why = modelWords(step[2]);
    return "No summary was made: the " + (step[1].startsWith("summaries") ? "summaries of the meeting's parts could not be combined."
                                                                         : "summary could not be written from the meeting's parts.") +
      (why ? " " + why : "");
  }
  if (/cancelled/i.test(raw)) return "Stopped before the model answered.";
  if (/^Model file not found: .*Please download the model/.test(raw))
    return "The built-in model is not downloaded yet. Download it in the Summaries settings, or choose another provider there.";
  // The window's own sentence is plain already.
  if (raw.startsWith("This model reads ")) return null;
  const midAnswer = /^LLM answer stalled: .* for (\d+) seconds/.exec(raw);
  if (midAnswer)
    return "The model's server stopped in the middle of its answer: nothing came for " + midAnswer[1] + " seconds. Check that it is still running, then try again.";
  if (raw.includes("No JSON array in LLM response"))
    return "The model's answer had no list of action items. Try again, or pick another model.";
  if (stalled(raw)) return "The model's server stopped answering. Check that it is running and not overloaded, then try again.";
  if (/timed out/i.test(raw)) return "The model did not answer in time. Check that its server is running and not overloaded, then try again.";
  if (raw.startsWith("Failed to parse LLM response") && wentAway(raw))
    return "The model's server went away in the middle of its answer. Check that it is still running, then try again.";
  if (raw.startsWith("Failed to send request to LLM") && wentAway(raw))
    return "The model's server closed the connection before it answered. Check that it is still running, then try again.";
  if (raw.startsWith("Failed to send request to LLM"))
    return "The model's server could not be reached. Check its address in Settings and that it is running.";
  if (raw.startsWith("API key not found for")) return "No API key is set for this provider. Add one in Settings.";
  if (raw.startsWith("Custom OpenAI endpoint not configured") || raw.startsWith("Custom OpenAI provider selected but no configuration"))
    return "The custom model server is not set up yet. Enter its address in Settings.";
  if (/context (size|length|window)|too many tokens|maximum context|exceeds the/i.test(raw))
    return "The meeting is too long for this model's context window. Pick a model that reads more, or a shorter meeting.";
  const status = statusIn(raw, /^LLM API request failed: (\d{3})\b/);
  const said = /^LLM API request failed: \d{3}[^:]*: (.+)$/s.exec(raw)?.[1] ?? null;
  if (status === 401 || status === 403) return "The model's provider refused the API key. Check the key in Settings.";
  if (status === 404) return "The model's server answers, but has no such model or interface at this address. Check the model name and the address in Settings.";
  if (status === 429) return "The model's provider is limiting requests right now. Wait a little, then try again.";
  if (status === 501 && said) return "The model's server cannot do this: " + quoted(said) + " Pick another model.";
  if (status !== null && status >= 500) return "The model's server had a problem of its own. Try again later, or pick another model.";
  if (status !== null || raw.startsWith("LLM API request failed"))
    return "The model's provider turned the request down. Try again, or pick another model.";
  if (raw.startsWith("Failed to parse LLM response") || raw.startsWith("No content in LLM response") || raw.startsWith("No text content in LLM response"))
    return "The model's answer could not be read. Try again, or pick another model.";
  if (/^(Meeting has|Question must|No language model is chosen)/.test(raw)) return null;
  return "Something went wrong while asking the model. Try again, or pick another model.";
}

// A transcription service (an import, a recording, Transcribe again).
function transcriptionWords(raw: string): string {
  const where = " in Settings \u2192 Transcription";
  const status = statusIn(raw, /HTTP (\d{3})\b[^:]* from /);
  const said = /HTTP \d{3}[^:]* from \S+: (.*)$/s.exec(raw)?.[1];
  const message = said !== undefined ? serverSaid(said) : null;
  if (status === 401 || status === 403) return "The transcription service refused the API key. Check the key" + where + ".";
  if (status === 404 || status === 405)
    return "The service's address answers, but it has no transcription interface there. Check the address and the request style" + where + ".";
  if (status === 429) return "The transcription service is limiting requests right now. Wait a little, then try again.";
  if (status === 501 && message)
    return "The transcription service cannot do this: " + quoted(message) + " Choose a model or service that takes audio" + where + ".";
  if (status !== null && status >= 500) return "The transcription service had a problem of its own. Try again later.";
  if (status !== null) return "The transcription service turned the audio down. Check the model name and the request style" + where + ".";
  if (stalled(raw) || /timed out|Timeout was reached/i.test(raw))
    return "The transcription service stopped answering. Check that it is running and not overloaded, then try again.";
  if (unreachable(raw)) return "The transcription service could not be reached. Check that it is running, and its address" + where + ".";
  if (/Invalid JSON response|Failed to read response/.test(raw))
    return "The transcription service answered, but not as one does. Check the address and the request style" + where + ".";
  return "The speech could not be transcribed. Check the transcription settings, then try again.";
}

// "Test connection" of a custom OpenAI-compatible summary server.
function connectionWords(raw: string): string | null {
  const status = statusIn(raw, /^Connection failed with status (\d{3})\b/);
  const said = /^Connection failed with status \d{3}[^:]*: (.*)$/s.exec(raw)?.[1];
  const message = said !== undefined ? serverSaid(said) : null;
  if (status === 401 || status === 403) return "The server refused the API key. Check the key, or leave it empty for a server that needs none.";
  if (status === 404 || status === 405)
    return "The address answers, but it has no chat interface there. Check the address: it usually ends in /v1.";
  if (status === 429) return "The server is limiting requests right now. Wait a little, then test again.";
  if (status === 501 && message) return "The server cannot do this: " + quoted(message);
  if (status !== null && status >= 500) return "The server had a problem of its own. Try again later.";
  if (status !== null) return "The server turned the test request down. Check the model name and the address.";
  if (raw.startsWith("Connection failed: ") || raw.startsWith("Could not connect to endpoint."))
    return "The server could not be reached. Check the address and that the server is running.";
  if (raw.startsWith("Connection timed out. Please check the endpoint"))
    return "The server did not answer in time. Check the address, and that the server is running and not overloaded.";
  if (raw.startsWith("Endpoint is reachable but"))
    return "The address answers, but not as a chat model server does. Check the address.";
  return null;
}

// Listing, pulling or deleting Ollama models. What the server answered decides; the command-line
// tool tried after it ("Also tried CLI: ...") only when nothing answered.
function ollamaWords(raw: string): string | null {
  const server = raw.split("\n\nAlso tried CLI: ")[0];
  const status = statusIn(server, /HTTP (\d{3})\b/);
  if (status === 404) return "The address answers, but it is not an Ollama server. Check the Ollama server address.";
  if (status === 401 || status === 403)
    return "The server at this address refused the request (" + status + "): it asks for a sign-in, which Ollama does not. Check the Ollama server address, or the proxy in front of it.";
  if (status !== null && status >= 500) return "Ollama answered with an error of its own (" + status + "). Check its log, or try again later.";
  if (status !== null) return "The server at this address turned the request down (" + status + "). Check the Ollama server address.";
  if (/Failed to parse server response/.test(server))
    return "The address answers, but not as Ollama does. Check the Ollama server address.";
  if (/timed out/i.test(server)) return "Ollama stopped answering. Check that it is running, then try again.";
  const address = /Cannot connect to (\S+?)\.?(\s|$)/.exec(server)?.[1];
  if (address || /Network error|CLI not found|Program not found/.test(server))
    return "No Ollama answered at " + (address ?? "this address") +
      ". Start Ollama there, or type the address of the computer it runs on in \u201cOllama server address\u201d.";
  if (server.startsWith("Ollama server error")) return "Ollama had a problem of its own. Try again later.";
  return null;
}

export function plainWords(raw: string): string | null {
  if (/^(Whisper|Parakeet|Cloud|[\w ]+) transcription failed on segment \d+: |^Transcription (engine )?failed: /.test(raw))
    return transcriptionWords(raw);
  if (raw.startsWith("No Parakeet models are available") || raw.startsWith("No Whisper models are available"))
    return "No speech model is on this computer yet. Download one in Settings \u2192 Transcription, or choose a transcription service there.";
  if (/^Failed to show (test )?notification: /.test(raw))
    return /D-Bus|DBus|DISPLAY|org\.freedesktop/.test(raw)
      ? "No notification could be shown: this session has no desktop notification service. Notifications show when vantiro log runs on a desktop."
      : "The desktop did not show the notification. Check that its notifications are switched on.";
  if (/^Connection failed|^Endpoint is reachable but|^Could not connect to endpoint\.|^Connection timed out\. Please check the endpoint/.test(raw))
    return connectionWords(raw);
  if (/^Failed after \d+ retries|Also tried CLI|^Ollama |^Network error/.test(raw)) return ollamaWords(raw);
  if (/LLM|^API key not found for|^Custom OpenAI/.test(raw)) return modelWords(raw);
  return null;
}

// What a model call said, with the model's words for a text nothing else claims.
export function modelProblemWords(raw: string): string | null {
  return plainWords(raw) ?? modelWords(raw);
}

// A page notice: `lead` and the plain sentence, the program's text under Details when it was put
// in other words.
export function problemNotice(lead: string, raw: string): Notice {
  const plain = plainWords(raw);
  const text = (lead ? lead + " " : "") + (plain ?? redactSecrets(raw));
  return plain === null ? { kind: "error", text } : { kind: "error", text, details: raw };
}

// The program's text with anything shaped like a key hidden, as the back end hides the keys it
// knows of: the token after "Bearer ", and words that start as providers' keys do.
export function redactSecrets(raw: string): string {
  // A sentence's full stop after a key is not part of it.
  const key = "[A-Za-z0-9\\-_.~+/=]*[A-Za-z0-9\\-_~+/=]";
  return raw
    .replace(new RegExp("(\\bbearer )" + key, "gi"), "$1[redacted]")
    .replace(new RegExp("(^|[^A-Za-z0-9_-])(?:sk-|sk_|gsk_|xai-)(?=[A-Za-z0-9\\-_.~+/=]{3,})" + key, "gi"), "$1[redacted]");
}

// The program's own text, folded away; never a key.
export function Details({ raw }: { raw: string }) {
  return (
    <details class="problem-details">
      <summary>Details</summary>
      <pre>{redactSecrets(raw)}</pre>
    </details>
  );
}

// `lead` names what failed ("The import failed:"); `plain` overrides the mapping's sentence.
export function Problem({ lead, raw, plain, label, class: extra, children }: {
  lead?: string | undefined;
  raw: string;
  plain?: string | null;
  label?: string;
  class?: string;
  children?: ComponentChildren;
}) {
  const words = plain !== undefined ? plain : plainWords(raw);
  const sentence = words ?? redactSecrets(raw);
  return (
    <div class={"inline-error problem" + (extra ? " " + extra : "")} role="alert" aria-label={label}>
      <p>{lead ? lead + " " + sentence : sentence}</p>
      {words !== null && <Details raw={raw} />}
      {children}
    </div>
  );
}
