// A webhook receiver on 127.0.0.1 for the browser tests: takes POSTs on any path, checks the
// X-Vantiro-Signature header against its own HMAC-SHA-256 of the raw body, keeps every delivery,
// and answers each path with the status it was given (200 by default).
import { createHmac } from "node:crypto";
import { createServer } from "node:http";

export class WebhookReceiver {
  constructor(secret) {
    this.secret = secret;
    this.deliveries = [];
    this.statuses = new Map();
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const raw = Buffer.concat(chunks);
        const expected = "sha256=" + createHmac("sha256", this.secret).update(raw).digest("hex");
        this.deliveries.push({ path: req.url, headers: req.headers, body: JSON.parse(raw.toString("utf8")),
                               signed: req.headers["x-vantiro-signature"] === expected });
        const status = this.statuses.get(req.url) ?? 200;
        res.writeHead(status, { "Content-Type": "text/plain" });
        res.end(status < 300 ? "thanks" : "receiver is down");
      });
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = "http://127.0.0.1:" + this.server.address().port;
  }

  url(path) { return this.origin + path; }
  at(path) { return this.deliveries.filter((d) => d.path === path); }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve) ?? resolve());
  }
}
