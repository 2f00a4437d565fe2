// A loopback file server for model downloads. Files are found by the last segment of the path
// (the engines ask under their own repository paths), honour byte ranges, and can be held: a
// held file stops after a given number of bytes until the test releases it. Records every request.
import { createServer } from "node:http";

const CHUNK = 64 * 1024;

export class ModelServer {
  constructor() {
    this.files = new Map();
    this.holds = new Map();
    this.requests = [];
    this.sockets = new Set();
  }

  // `content`: a Buffer, or a length in bytes for a file of zeros that is never held in memory.
  put(name, content) {
    this.files.set(name, content);
  }

  // Requests of `name` are answered 404 from now on.
  remove(name) {
    this.files.delete(name);
  }

  // The next requests of `name` stop after `bytes` of the file until release(name). Resolves once
  // a request has been answered up to there.
  hold(name, bytes) {
    let release;
    let reached;
    const opened = new Promise((resolve) => { release = resolve; });
    const arrived = new Promise((resolve) => { reached = resolve; });
    this.holds.set(name, { bytes, opened, release, reached });
    return arrived;
  }

  release(name) {
    this.holds.get(name)?.release();
    this.holds.delete(name);
  }

  async start() {
    this.server = createServer((req, res) => void this.serve(req, res));
    this.server.on("connection", (s) => {
      this.sockets.add(s);
      s.once("close", () => this.sockets.delete(s));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.base = "http://127.0.0.1:" + this.server.address().port;
  }

  async serve(req, res) {
    const name = decodeURIComponent(new URL(req.url, this.base).pathname.split("/").pop() ?? "");
    const record = { method: req.method, path: req.url, name, range: req.headers.range ?? null, held: false };
    this.requests.push(record);
    const content = this.files.get(name);
    if (req.method !== "GET" || content === undefined) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    const size = typeof content === "number" ? content : content.length;
    let start = 0;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
    if (range) start = Number(range[1]);
    if (start > size) {
      res.writeHead(416, { "Content-Range": "bytes */" + size });
      res.end();
      return;
    }
    const headers = { "Content-Type": "application/octet-stream", "Content-Length": String(size - start), "Accept-Ranges": "bytes" };
    if (range) headers["Content-Range"] = "bytes " + start + "-" + (size - 1) + "/" + size;
    res.writeHead(range ? 206 : 200, headers);
    let closed = false;
    const gone = new Promise((resolve) => res.once("close", () => { closed = true; resolve(); }));
    const hold = this.holds.get(name);
    for (let offset = start; offset < size && !closed;) {
      if (hold && offset >= hold.bytes && !record.held) {
        record.held = true;
        hold.reached();
        await Promise.race([hold.opened, gone]);
        continue;
      }
      let end = Math.min(size, offset + CHUNK);
      if (hold && !record.held && offset < hold.bytes) end = Math.min(end, hold.bytes);
      const piece = typeof content === "number" ? Buffer.alloc(end - offset) : content.subarray(offset, end);
      offset = end;
      if (!res.write(piece)) await Promise.race([new Promise((resolve) => res.once("drain", resolve)), gone]);
    }
    if (!closed) res.end();
  }

  async stop() {
    for (const hold of this.holds.values()) hold.release();
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server?.close(resolve));
  }
}
