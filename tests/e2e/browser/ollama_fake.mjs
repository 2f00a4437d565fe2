// A loopback Ollama server: /api/tags lists its models, /api/pull streams progress lines and then
// adds the model (a held pull waits halfway until the test releases it; a name in `pullFailures`
// ends there with its error line instead), /api/delete removes one.
// Given a chat fake (chat_fake.mjs), it answers /api/show and /api/chat as that one does; else
// /api/show describes the models of `contexts` (name to context length) and knows no other.
// /api/version tells a version; with `notOllama` it and /api/show answer 500 as another server
// would, while the list still answers.
import { createServer } from "node:http";

export class OllamaFake {
  constructor(models, chat = null, { contexts = {} } = {}) {
    this.chat = chat;
    this.contexts = contexts;
    this.models = models.map((name) => ({ name, model: name, modified_at: "2026-01-05T10:00:00Z", size: 2_019_393_189 }));
    this.requests = [];
    this.pullHeld = null;
    this.pullFailures = {};
    this.notOllama = false;
  }

  holdPulls() {
    let release;
    const opened = new Promise((resolve) => { release = resolve; });
    this.pullHeld = { opened, release };
  }

  releasePulls() {
    this.pullHeld?.release();
    this.pullHeld = null;
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => void this.answer(req, res, Buffer.concat(chunks).toString("utf8")));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.endpoint = "http://127.0.0.1:" + this.server.address().port;
  }

  async answer(req, res, body) {
    const args = body === "" ? {} : JSON.parse(body);
    this.requests.push({ method: req.method, url: req.url, body: args });
    if (req.method === "GET" && req.url === "/api/tags") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ models: this.models }));
    } else if (req.method === "POST" && req.url === "/api/pull") {
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      const line = (o) => res.write(JSON.stringify(o) + "\n");
      line({ status: "pulling manifest" });
      line({ status: "downloading", digest: "sha256:1", total: 1000, completed: 250 });
      line({ status: "downloading", digest: "sha256:1", total: 1000, completed: 500 });
      const held = this.pullHeld;
      if (held) await held.opened;
      if (this.pullFailures[args.name]) {
        line({ error: this.pullFailures[args.name] });
        res.end();
        return;
      }
      line({ status: "downloading", digest: "sha256:1", total: 1000, completed: 1000 });
      line({ status: "success" });
      this.models.push({ name: args.name, model: args.name, modified_at: "2026-01-06T09:30:00Z", size: 637_700_138 });
      res.end();
    } else if (req.method === "DELETE" && req.url === "/api/delete") {
      const before = this.models.length;
      this.models = this.models.filter((m) => m.name !== args.name);
      res.writeHead(before === this.models.length ? 404 : 200, { "Content-Type": "application/json" });
      res.end(before === this.models.length ? JSON.stringify({ error: "model '" + args.name + "' not found" }) : "");
    } else if (this.notOllama && ["/api/show", "/api/version"].includes(req.url)) {
      res.writeHead(500, { "Content-Type": "text/plain" });
      res.end("Internal Server Error");
    } else if (req.method === "GET" && req.url === "/api/version") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ version: "0.6.2" }));
    } else if (this.chat && req.method === "POST" && ["/api/show", "/api/chat"].includes(req.url)) {
      this.chat.answer(req, res, body);
    } else if (req.method === "POST" && req.url === "/api/show" && this.contexts[args.name] !== undefined) {
      const family = args.name.split(":")[0];
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ modelfile: "FROM " + args.name, details: { family, parameter_size: "751.63M" },
                               model_info: { [family + ".context_length"]: this.contexts[args.name] } }));
    } else {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: "no such path" }));
    }
  }

  async stop() {
    this.releasePulls();
    this.server?.closeAllConnections?.();
    await new Promise((resolve) => this.server?.close(resolve));
  }
}
