import type { Connection } from "../bridge/event_stream";

const WORDS: Record<Connection, string> = {
  connecting: "Connecting…",
  connected: "Connected",
  reconnecting: "Connection lost, reconnecting…",
};

export function ConnectionState({ state }: { state: Connection }) {
  return (
    <p class={"connection " + state} role="status" aria-label="Connection to vantiro log">
      {WORDS[state]}
    </p>
  );
}
