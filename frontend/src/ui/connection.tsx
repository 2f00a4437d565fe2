import type { Connection } from "../bridge/event_stream";

// Shown only when the page has lost the program: a plain "Connected" in the header reads as an
// account signed in, and a "Connecting…" that vanishes a moment after the page opens moves the
// header's links under the pointer. Otherwise the state is there for screen readers alone.
const WORDS: Record<Connection, string> = {
  connecting: "Connecting…",
  connected: "Connected to vantiro log",
  reconnecting: "Connection lost, reconnecting…",
  full: "No live updates: too many windows of vantiro log are open. This page checks for changes every few seconds.",
};

export function ConnectionState({ state }: { state: Connection }) {
  return (
    <p class={"connection " + state + (state === "reconnecting" || state === "full" ? "" : " visually-hidden")} role="status"
       aria-label="Connection to vantiro log">
      {WORDS[state]}
    </p>
  );
}
