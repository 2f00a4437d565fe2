// A loopback speech service in the OpenAI style: every multipart POST to
// /v1/audio/transcriptions is answered with {"text": <the scripted text>}.
import { createServer } from "node:http";

export class CloudTranscriptionFake {
  constructor(text) {
    this.text = text;
    this.requests = [];
    this.delayMs = 0;  // before each answer, for tests that act while a request is under way
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const body = Buffer.concat(chunks);
        this.requests.push({ method: req.method, url: req.url, type: req.headers["content-type"] ?? "",
                             authorization: req.headers.authorization ?? null, body });
        if (req.method === "POST" && req.url === "/v1/audio/transcriptions") {
          setTimeout(() => {
            res.writeHead(200, { "Content-Type": "application/json" });
            res.end(JSON.stringify({ text: this.text }));
          }, this.delayMs);
        } else {
          res.writeHead(404, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "no such path" } }));
        }
      });
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.endpoint = "http://127.0.0.1:" + this.server.address().port + "/v1";
  }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve));
  }
}
