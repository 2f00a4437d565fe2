// A loopback peer for the summary settings: OpenRouter's model list at /api/v1/models, an
// OpenAI-style model list at /v1/models, an OpenAI-compatible /v1/chat/completions that answers in
// the chat-completion format (or, in turn, the replies a test queued with reply() and hold()), a
// /broken endpoint that answers 404, and Ollama's /api/tags. With `window` set, /props names that
// context window, as a self-hosted server does; stream() queues an answer sent as server-sent
// events, piece by piece, to a request that asks for a stream.
import { createServer } from "node:http";

export const OPENROUTER_MODELS = {
  data: [
    { id: "fake/one", name: "Fake One", context_length: 128000, top_provider: { context_length: 8192 },
      pricing: { prompt: "0.0000010", completion: "0.000002" } },
    { id: "fake/two", name: null, context_length: 32000, pricing: null },
  ],
};

export class SummaryFake {
  constructor() {
    this.requests = [];
    this.queued = [];  // the next chat replies, first first
    this.held = [];
    this.window = null;
  }

  // The next chat completion answers `pieces` as a stream, `gapMs` apart.
  stream(pieces, gapMs) {
    this.queued.push({ stream: pieces, gapMs });
  }

  // The next chat completion answers `status` with `body` (an object sent as JSON).
  reply(status, body) {
    this.queued.push({ status, body });
  }

  // The next chat completion is answered by nothing: the connection stays open and silent.
  hold() {
    this.queued.push({ hold: true });
  }

  // Resolves once every held request has been given up by its caller.
  async heldGivenUp() {
    await Promise.all(this.held.map((h) => h.gone));
  }

  // A chat completion reply carrying `content`.
  static chat(content) {
    return { id: "c1", object: "chat.completion", created: 1, model: "local-model",
             choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] };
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

  answer(req, res, body) {
    this.requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null,
                         body: body === "" ? null : JSON.parse(body) });
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "GET" && req.url === "/api/v1/models") return send(200, OPENROUTER_MODELS);
    if (req.method === "GET" && req.url === "/api/tags") {
      return send(200, { models: [{ name: "mistral:7b", model: "mistral:7b", modified_at: "2026-01-05T10:00:00Z", size: 4_100_000_000 }] });
    }
    if (req.method === "GET" && req.url === "/v1/models") {
      return send(200, { object: "list", data: [{ id: "gpt-4o-mini", object: "model", owned_by: "openai" }] });
    }
    if (req.method === "GET" && req.url === "/props" && this.window !== null) {
      return send(200, { default_generation_settings: { n_ctx: this.window }, total_slots: 1 });
    }
    if (req.method === "POST" && req.url === "/v1/chat/completions") {
      const next = this.queued.shift();
      if (next?.stream) return this.sendStream(res, next.stream, next.gapMs);
      if (next?.hold) {
        this.held.push({ gone: new Promise((resolve) => res.on("close", resolve)) });
        return;
      }
      if (next) return send(next.status, next.body);
      return send(200, SummaryFake.chat("Hi"));
    }
    send(404, { error: "no such path" });
  }

  async sendStream(res, pieces, gapMs) {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    for (const piece of pieces) {
      if (res.destroyed) return;
      res.write("data: " + JSON.stringify({ id: "c1", object: "chat.completion.chunk", created: 1, model: "local-model",
                                            choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] }) + "\n\n");
      await new Promise((resolve) => setTimeout(resolve, gapMs));
    }
    res.end("data: [DONE]\n\n");
  }

  async stop() {
    this.server?.closeAllConnections?.();
    await new Promise((resolve) => this.server?.close(resolve) ?? resolve());
  }
}
