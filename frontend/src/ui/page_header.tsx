// The bar at the top of every main-window page: the product name, the page links and the state of
// the connection to the back end, and while a recording runs its sign with a way back to it.
import type { Connection } from "../bridge/event_stream";
import { ConnectionState } from "./connection";
import { RecordingIndicator } from "./recording_indicator";

export type PageName = "recording" | "meetings" | "settings";

const LINKS: { page: PageName; href: string; label: string }[] = [
  { page: "recording", href: "/index.html", label: "Record" },
  { page: "meetings", href: "/meetings.html", label: "Meetings" },
  { page: "settings", href: "/settings.html", label: "Settings" },
];

// `ownHeading`: the page names itself in a heading of its own, so the product name is no heading.
export function PageHeader(props: { current: PageName | null; connection: Connection; ownHeading?: boolean }) {
  const { current, connection, ownHeading = false } = props;
  return (
    <header class="bar">
      {ownHeading ? <p class="brand">vantiro log</p> : <h1>vantiro log</h1>}
      <nav aria-label="Pages">
        <ul class="page-links">
          {LINKS.map((link) => (
            <li key={link.page}>
              <a href={link.href} aria-current={link.page === current ? "page" : undefined}>
                {link.label}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <div class="bar-state">
        {current !== null && <RecordingIndicator connection={connection} onRecorder={current === "recording"} />}
        <ConnectionState state={connection} />
      </div>
    </header>
  );
}
