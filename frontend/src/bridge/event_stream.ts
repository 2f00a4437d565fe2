// Follows the back end's events over one WebSocket per page (GET /events/ws; the token is its
// first message, never in the address), reconnecting by itself with a growing pause. A socket is
// not counted against the browser's six connections per host, so pages and tabs never wait for
// one. Where the page may not create a socket, GET /events is followed with fetch and a stream
// reader instead. After every reconnect the listeners of onConnected are told so that a page
// reads the current state and catches up on what it missed while the stream was down.
import { bridgeHeaders, WINDOW_LABEL } from "./client";
import { bridgeToken } from "./token";
import type { EventName, Events } from "./events";

// "full": the program has no event stream left for this page (too many windows are open); the
// page catches up by asking, as after a reconnect, every few seconds.
export type Connection = "connecting" | "connected" | "reconnecting" | "full";

type Handler = (payload: unknown) => void;

const FIRST_RETRY_MS = 500;
const LONGEST_RETRY_MS = 10_000;
// How often a page without an event stream asks for what changed.
const ASK_EVERY_MS = 3_000;
const NO_STREAM_LEFT = "Too many event streams";

// Splits a text/event-stream into events; feed it decoded text in chunks of any size.
export class EventParser {
  private buffer = "";
  private name = "message";
  private data: string[] = [];

  constructor(private readonly emit: (name: string, data: string) => void) {}

  push(text: string): void {
    this.buffer += text;
    let end: number;
    while ((end = this.buffer.search(/\r\n|\r|\n/)) >= 0) {
      // A lone "\r" at the very end may be the first half of "\r\n": wait for more.
      if (this.buffer[end] === "\r" && end === this.buffer.length - 1) return;
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + (this.buffer.startsWith("\r\n", end) ? 2 : 1));
      this.line(line);
    }
  }

  private line(line: string): void {
    if (line === "") {
      if (this.data.length > 0) this.emit(this.name, this.data.join("\n"));
      this.name = "message";
      this.data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.name = value;
    else if (field === "data") this.data.push(value);
  }
}

export class EventStream {
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly connectedListeners = new Set<(again: boolean) => void>();
  private readonly connectionListeners = new Set<(state: Connection) => void>();
  private controller: AbortController | null = null;
  private connectedBefore = false;
  state: Connection = "connecting";

  on<E extends EventName>(name: E, handler: (payload: Events[E]) => void): () => void {
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    const h = handler as Handler;
    set.add(h);
    return () => set.delete(h);
  }

  // Called with again = true after a reconnect, false on the first connection.
  onConnected(listener: (again: boolean) => void): () => void {
    this.connectedListeners.add(listener);
    return () => this.connectedListeners.delete(listener);
  }

  onConnection(listener: (state: Connection) => void): () => void {
    this.connectionListeners.add(listener);
    return () => this.connectionListeners.delete(listener);
  }

  start(): void {
    if (this.controller) return;
    this.controller = new AbortController();
    void this.run(this.controller.signal);
  }

  stop(): void {
    this.controller?.abort();
    this.controller = null;
  }

  private setState(state: Connection): void {
    this.state = state;
    for (const l of this.connectionListeners) l(state);
  }

  private dispatch(name: string, data: string): void {
    const set = this.handlers.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      payload = data;
    }
    for (const h of set) {
      try {
        h(payload);
      } catch (error) {
        console.warn("handler of " + name + " failed", error);
      }
    }
  }

  private connected(): void {
    const again = this.connectedBefore;
    this.connectedBefore = true;
    this.setState("connected");
    for (const l of this.connectedListeners) l(again);
  }

  // Resolves when the socket closes: "opened" when it carried the stream for a while.
  private follow(signal: AbortSignal): Promise<"opened" | "failed" | "unavailable"> {
    return new Promise((resolve) => {
      let socket: WebSocket;
      try {
        const scheme = location.protocol === "https:" ? "wss:" : "ws:";
        socket = new WebSocket(scheme + "//" + location.host + "/events/ws?window=" + encodeURIComponent(WINDOW_LABEL));
      } catch {
        resolve("unavailable");
        return;
      }
      let subscribed = false;
      const parser = new EventParser((name, data) => this.dispatch(name, data));
      const abort = () => socket.close();
      signal.addEventListener("abort", abort);
      socket.onopen = () => {
        socket.send(bridgeToken());
      };
      socket.onmessage = (message: MessageEvent) => {
        if (typeof message.data !== "string") return;
        if (!subscribed) {
          // The first message says the subscription is in place.
          subscribed = true;
          this.connected();
        }
        parser.push(message.data);
      };
      socket.onclose = () => {
        signal.removeEventListener("abort", abort);
        resolve(subscribed ? "opened" : "failed");
      };
    });
  }

  // Whether the program refuses this page a stream because it has none left; a stream it would
  // give is let go at once, for the socket to take.
  private async noStreamLeft(signal: AbortSignal): Promise<boolean> {
    const probe = new AbortController();
    const abort = () => probe.abort();
    signal.addEventListener("abort", abort);
    try {
      const response = await fetch("/events?window=" + encodeURIComponent(WINDOW_LABEL), {
        headers: { ...bridgeHeaders(), Accept: "text/event-stream" },
        cache: "no-store",
        signal: probe.signal,
      });
      if (response.ok) return false;
      return response.status === 503 && (await response.text()).includes(NO_STREAM_LEFT);
    } catch {
      return false;
    } finally {
      probe.abort();
      signal.removeEventListener("abort", abort);
    }
  }

  // No stream to be had: the page is told to catch up now and then, as after a reconnect.
  private async askInstead(): Promise<void> {
    this.setState("full");
    for (const l of this.connectedListeners) l(true);
    await new Promise((resolve) => setTimeout(resolve, ASK_EVERY_MS));
  }

  private async run(signal: AbortSignal): Promise<void> {
    let retry = FIRST_RETRY_MS;
    let sockets = true;
    while (!signal.aborted && sockets) {
      const outcome = await this.follow(signal);
      if (signal.aborted) return;
      if (outcome === "failed" && (await this.noStreamLeft(signal))) {
        if (signal.aborted) return;
        await this.askInstead();
        continue;
      }
      // This page may not open sockets: follow the plain stream instead.
      if (outcome === "unavailable") {
        sockets = false;
        break;
      }
      if (outcome === "opened") retry = FIRST_RETRY_MS;
      this.setState("reconnecting");
      await new Promise((resolve) => setTimeout(resolve, retry));
      retry = Math.min(retry * 2, LONGEST_RETRY_MS);
    }
    while (!signal.aborted) {
      try {
        const response = await fetch("/events?window=" + encodeURIComponent(WINDOW_LABEL), {
          headers: { ...bridgeHeaders(), Accept: "text/event-stream" },
          cache: "no-store",
          signal,
        });
        if (response.ok && response.body) {
          retry = FIRST_RETRY_MS;
          this.connected();
          const parser = new EventParser((name, data) => this.dispatch(name, data));
          const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            parser.push(value);
          }
        }
      } catch {
        // a dropped or refused stream: try again below
      }
      if (signal.aborted) return;
      this.setState("reconnecting");
      await new Promise((resolve) => setTimeout(resolve, retry));
      retry = Math.min(retry * 2, LONGEST_RETRY_MS);
    }
  }
}
