// A loopback language-model server in Ollama's wire format: /api/show gives a context length and
// /api/chat (stream false) answers by the task its system message names: action items, a follow-up
// e-mail, a question about the meeting, else a summary. Summaries can be held back until released
// (or until the caller gives up), so a test can watch and cancel a running one.
import { createServer } from "node:http";

export const SUMMARY = "# Budget Review\n\n## Summary\n\nThe quarterly budget review is **on track**.\n\n## Decisions\n\n- The report goes out on Friday.";
export const ACTION_ITEMS = [{ text: "Send the budget report", owner: "Anna", due_date: "Friday" }];
export const EMAIL = { subject: "Budget review follow-up", body: "Hello all,\n\nThanks for joining.\nAnna sends the report on Friday." };
export const ANSWER = "The budget is **on track**.";

function replyFor(system) {
  if (system.startsWith("You extract action items")) return JSON.stringify(ACTION_ITEMS);
  if (system.startsWith("You draft follow-up emails")) return JSON.stringify(EMAIL);
  if (system.startsWith("You are a meeting assistant")) return ANSWER;
  return null;  // a summary
}

export class OllamaChatFake {
  constructor() {
    this.requests = [];
    this.holdSummaries = false;
    this.held = [];
    this.waiters = [];
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => this.answer(req, res, Buffer.concat(chunks).toString("utf8")));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = "http://127.0.0.1:" + this.server.address().port;
  }

  answer(req, res, text) {
    const body = text === "" ? {} : JSON.parse(text);
    this.requests.push({ method: req.method, url: req.url, body });
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "POST" && req.url === "/api/show") {
      return send(200, { license: "MIT", modelfile: "", parameters: "", template: "{{ .Prompt }}",
                         details: { format: "gguf", family: "llama", parameter_size: "3.2B" },
                         model_info: { "llama.context_length": 32768 } });
    }
    if (req.method !== "POST" || req.url !== "/api/chat") return send(404, { error: "no such path" });
    const system = body.messages?.find((m) => m.role === "system")?.content ?? "";
    const content = replyFor(system);
    const chat = (c) => send(200, { model: body.model, created_at: new Date().toISOString(),
                                    message: { role: "assistant", content: c }, done_reason: "stop", done: true });
    if (content !== null) return chat(content);
    if (!this.holdSummaries) return chat(SUMMARY);
    const held = { release: () => chat(SUMMARY), closed: false };
    held.gone = new Promise((resolve) => res.on("close", () => { held.closed = true; resolve(); }));
    this.held.push(held);
    for (const wake of this.waiters.splice(0)) wake();
  }

  // Resolves once a summary request is being held.
  summaryHeld() {
    if (this.held.some((h) => !h.closed)) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // Resolves once the caller has given up every held summary request.
  async heldGivenUp() {
    await Promise.all(this.held.map((h) => h.gone));
  }

  releaseSummaries() {
    this.holdSummaries = false;
    for (const h of this.held.splice(0)) if (!h.closed) h.release();
  }

  chats(prefix) {
    return this.requests.filter((r) => r.url === "/api/chat" &&
      (r.body.messages?.find((m) => m.role === "system")?.content ?? "").startsWith(prefix));
  }

  async stop() {
    this.releaseSummaries();
    this.server?.closeAllConnections?.();
    await new Promise((resolve) => this.server?.close(resolve));
  }
}
