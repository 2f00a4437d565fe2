// The bar at the top of every main-window page: the product name, the page links and the state of
// the connection to the back end.
import type { Connection } from "../bridge/event_stream";
import { ConnectionState } from "./connection";

export type PageName = "recording" | "meetings" | "settings";

const LINKS: { page: PageName; href: string; label: string }[] = [
  { page: "recording", href: "/index.html", label: "Record" },
  { page: "meetings", href: "/meetings.html", label: "Meetings" },
  { page: "settings", href: "/settings.html", label: "Settings" },
];

export function PageHeader({ current, connection }: { current: PageName | null; connection: Connection }) {
  return (
    <header class="bar">
      <h1>vantiro log</h1>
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
      <ConnectionState state={connection} />
    </header>
  );
}
