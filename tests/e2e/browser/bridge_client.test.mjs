// The interface's bridge client and event-stream reader in a real browser, with the page's
// fetch answered by the test: error texts as the person reads them, the stream split at any
// point, and reconnection after a dropped stream.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bundleModule, launchPage } from "./harness.mjs";

const root = mkdtempSync(join(tmpdir(), "vantiro-bridge-client-"));
const ORIGIN = "http://127.0.0.1:9";
let browser;
let page;
let errors;

before(async () => {
  const script = await bundleModule((frontend) => ({
    stdin: { contents: 'export * from "./src/bridge/client"; export * from "./src/bridge/event_stream";',
             resolveDir: frontend, loader: "ts" },
    globalName: "bridge",
  }));
  ({ browser, page, errors } = await launchPage(root));
  // A page of its own origin, never reaching the network: storage works as on the real page.
  await page.route(ORIGIN + "/", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><title>t</title>" }));
  await page.goto(ORIGIN + "/");
  await page.addScriptTag({ content: script });
  await page.evaluate(() => sessionStorage.setItem("vantiro-token", "tok-123"));
});

after(async () => {
  await browser?.close();
  rmSync(root, { recursive: true, force: true });
});

// Calls invoke with window.fetch answering `answer` ({status, body} or "unreachable").
const invokeAnswered = (answer) => page.evaluate(async (a) => {
  const seen = [];
  window.fetch = async (url, init) => {
    seen.push({ url, method: init.method, headers: init.headers, body: init.body });
    if (a === "unreachable") throw new TypeError("Failed to fetch");
    return new Response(a.body, { status: a.status });
  };
  try {
    return { ok: await window.bridge.invoke("stop_recording", { args: { save_path: "/x.wav" } }), seen };
  } catch (e) {
    return { error: e.message, name: e.name, seen };
  }
}, answer);

test("a command answers its JSON result and is called with the bridge's headers", async () => {
  const out = await invokeAnswered({ status: 200, body: "null" });
  assert.equal(out.ok, null);
  assert.deepEqual(out.seen, [{ url: "/invoke/stop_recording", method: "POST", body: '{"args":{"save_path":"/x.wav"}}',
                                headers: { Authorization: "Bearer tok-123", "X-Window-Label": "main",
                                           "Content-Type": "application/json" } }]);
});

test("a refused command shows the command's own text, a refused token and a lost back end plain words", async () => {
  const refused = await invokeAnswered({ status: 422, body: JSON.stringify("Recording already in progress") });
  assert.deepEqual([refused.name, refused.error], ["BridgeError", "Recording already in progress"]);
  const token = await invokeAnswered({ status: 401, body: "missing or wrong token" });
  assert.match(token.error, /^vantiro log refused this window's request\./);
  const gone = await invokeAnswered("unreachable");
  assert.equal(gone.error, "vantiro log is not reachable. Is it still running?");
  const empty = await invokeAnswered({ status: 500, body: "" });
  assert.equal(empty.error, "vantiro log could not do this (error 500).");
});

test("events split at any point, with CR LF and several data lines, arrive whole", async () => {
  const got = await page.evaluate(() => {
    const out = [];
    const parser = new window.bridge.EventParser((name, data) => out.push([name, data]));
    const text = ": keep-alive\r\nevent: transcript-update\r\ndata: {\"text\":\"a\"}\r\n\r\n" +
                 "event: recording-error\ndata: line one\ndata: line two\n\ndata: plain\n\n";
    for (const size of [1, 2, 7]) for (let i = 0; i < text.length; i += size) parser.push(text.slice(i, i + size));
    return out;
  });
  const one = [["transcript-update", '{"text":"a"}'], ["recording-error", "line one\nline two"], ["message", "plain"]];
  assert.deepEqual(got, [...one, ...one, ...one]);
});

test("a dropped stream reconnects by itself and tells the page to catch up", async () => {
  const out = await page.evaluate(() => new Promise((resolve) => {
    const log = [];
    let calls = 0;
    // A page that may not open sockets follows the plain stream.
    const socket = window.WebSocket;
    window.WebSocket = function () { throw new DOMException("refused", "SecurityError"); };
    window.fetch = async (url, init) => {
      calls += 1;
      log.push("fetch " + url + " " + init.headers.Authorization);
      const encoder = new TextEncoder();
      const first = calls === 1;
      const body = new ReadableStream({
        start(controller) {
          controller.enqueue(encoder.encode("event: transcript-update\ndata: {\"text\":\"" + (first ? "before" : "after") + "\"}\n\n"));
          if (first) controller.close(); // the back end went away
        },
      });
      return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
    };
    const stream = new window.bridge.EventStream();
    stream.onConnection((state) => log.push("state " + state));
    stream.onConnected((again) => log.push("connected again=" + again));
    stream.on("transcript-update", (p) => {
      log.push("update " + p.text);
      if (p.text === "after") { stream.stop(); window.WebSocket = socket; resolve(log); }
    });
    stream.start();
  }));
  assert.deepEqual(out, [
    "fetch /events?window=main Bearer tok-123", "state connected", "connected again=false", "update before",
    "state reconnecting",
    "fetch /events?window=main Bearer tok-123", "state connected", "connected again=true", "update after",
  ]);
  assert.deepEqual(errors, []);
});

test("the event socket sends the token first, reads frames split across messages and reconnects", async () => {
  const out = await page.evaluate(() => new Promise((resolve) => {
    const log = [];
    const socket = window.WebSocket;
    let opened = 0;
    let stream;
    // Speaks as the bridge does: after the token, ": connected", then frames in any split.
    window.WebSocket = class {
      constructor(url) {
        this.n = ++opened;
        log.push("open " + new URL(url).pathname + new URL(url).search);
        setTimeout(() => this.onopen?.(), 0);
      }
      send(text) {
        log.push("sent " + text);
        const say = (data) => this.onmessage?.({ data });
        say(": connected\n\n");
        say("event: transcript-update\ndata: {\"text\":\"" + (this.n === 1 ? "be" : "af"));
        say((this.n === 1 ? "fore" : "ter") + "\"}\n\nevent: recording-paused\ndata: null\n\n");
        if (this.n === 1) setTimeout(() => this.onclose?.(), 0); // the back end went away
      }
      close() { this.onclose?.(); }
    };
    stream = new window.bridge.EventStream();
    stream.onConnection((state) => log.push("state " + state));
    stream.onConnected((again) => log.push("connected again=" + again));
    stream.on("recording-paused", () => log.push("paused"));
    stream.on("transcript-update", (p) => log.push("update " + p.text));
    stream.on("recording-paused", () => {
      if (opened === 2) { stream.stop(); window.WebSocket = socket; resolve(log); }
    });
    stream.start();
  }));
  assert.deepEqual(out, [
    "open /events/ws?window=main", "sent tok-123", "state connected", "connected again=false", "update before", "paused",
    "state reconnecting",
    "open /events/ws?window=main", "sent tok-123", "state connected", "connected again=true", "update after", "paused",
  ]);
  assert.deepEqual(errors, []);
});
