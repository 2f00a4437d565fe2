// A loopback speech service in both request styles the custom endpoint speaks: every multipart
// POST to /v1/audio/transcriptions (or to /inference, a speech server's own address for the same
// form) is answered with {"text": <the scripted text>} (OpenAI style), or, when `segments` is set
// ([{ start, end, text }]) and the request asks for response_format verbose_json, with the whole
// text and those segments,
// and every WAV body POSTed to /v1/listen with Deepgram's results object. With `key` set, a
// request without that key is refused with 401, as the services do; with `refusal` set
// ({ status, body }), every request is answered with it; with `refuseOnce` set, only the next
// transcription request is. With `hang` set, a request is taken and never answered, as a service
// that hangs does.
import { createServer } from "node:http";

export class CloudTranscriptionFake {
  constructor(text) {
    this.text = text;
    this.requests = [];
    this.delayMs = 0;  // before each answer, for tests that act while a request is under way
    this.key = null;
    this.refusal = null;
    this.refuseOnce = null;
    this.hang = false;
    this.held = [];
    this.segments = null;
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const body = Buffer.concat(chunks);
        const url = new URL(req.url, "http://fake");
        this.requests.push({ method: req.method, url: req.url, path: url.pathname, query: url.searchParams,
                             type: req.headers["content-type"] ?? "", authorization: req.headers.authorization ?? null, body });
        const style = req.method !== "POST" ? null
          : url.pathname === "/v1/audio/transcriptions" || url.pathname === "/inference" ? "openai"
          : url.pathname === "/v1/listen" ? "deepgram" : null;
        const answer = (status, object) => setTimeout(() => {
          res.writeHead(status, { "Content-Type": "application/json" });
          res.end(JSON.stringify(object));
        }, this.delayMs);
        if (this.refusal !== null) return answer(this.refusal.status, this.refusal.body);
        if (this.refuseOnce !== null && style !== null) {
          const once = this.refuseOnce;
          this.refuseOnce = null;
          return answer(once.status, once.body);
        }
        if (style === null) return answer(404, { error: { message: "no such path" } });
        if (this.hang) return this.held.push(res);
        const expected = (style === "openai" ? "Bearer " : "Token ") + this.key;
        if (this.key !== null && req.headers.authorization !== expected) {
          return answer(401, { error: { message: "Incorrect API key provided: " + (req.headers.authorization ?? "none") } });
        }
        if (style === "openai" && this.segments !== null && /name="response_format"\r\n\r\nverbose_json\r\n/.test(body.toString("latin1"))) {
          const segments = this.segments.map((s, id) => ({ id, seek: 0, start: s.start, end: s.end, text: s.text, tokens: [],
                                                          temperature: 0, avg_logprob: -0.2, compression_ratio: 1.2, no_speech_prob: 0.01 }));
          return answer(200, { task: "transcribe", language: "english", duration: segments.at(-1)?.end ?? 0,
                               text: segments.map((s) => s.text).join(""), segments });
        }
        if (style === "openai") return answer(200, { text: this.text });
        return answer(200, { results: { channels: [{ alternatives: [{ transcript: this.text, confidence: 0.91 }] }] } });
      });
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = "http://127.0.0.1:" + this.server.address().port;
    this.endpoint = this.origin + "/v1";
  }

  // Makes this service the program's transcription, as the settings store a custom endpoint.
  useIn(app) {
    const config = JSON.stringify({ endpoint: this.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                    protocol: "openai", extra_headers: null });
    app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
            "customTranscriptConfig = '" + config.replaceAll("'", "''") + "' WHERE id = '1'");
  }

  async stop() {
    for (const res of this.held) res.destroy();
    this.server?.closeAllConnections();
    await new Promise((resolve) => this.server?.close(resolve));
  }
}
