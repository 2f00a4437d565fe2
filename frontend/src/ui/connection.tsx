import type { Connection } from "../bridge/event_stream";

// Said only when the page cannot reach the program: a plain "Connected" in the header reads as an
// account signed in. Connected, the state is there for screen readers alone.
const WORDS: Record<Connection, string> = {
  connecting: "Connecting…",
  connected: "Connected to vantiro log",
  reconnecting: "Connection lost, reconnecting…",
};

export function ConnectionState({ state }: { state: Connection }) {
  return (
    <p class={"connection " + state + (state === "connected" ? " visually-hidden" : "")} role="status"
       aria-label="Connection to vantiro log">
      {WORDS[state]}
    </p>
  );
}
