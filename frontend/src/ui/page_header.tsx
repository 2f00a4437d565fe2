// The bar at the top of every main-window page: the product name, the page links (the inbox's
// with its unread count) and the state of the connection to the back end, and while a recording runs its sign with a way back to it.
// Behind it, the notes held for recordings that are over go to their meetings.
import type { Connection, EventStream } from "../bridge/event_stream";
import type { ModuleBadges } from "../bridge/module_commands";
import { CallOffer } from "./call_offer";
import { ConnectionState } from "./connection";
import { useHeldNotesDelivery } from "./held_notes_delivery";
import { UnreadBadge, useModuleBadges, useUnreadTitle } from "./module_badges";
import { MeetingAnnouncements } from "./meeting_announcements";
import { RecordingIndicator } from "./recording_indicator";
import { UpdatesFromTray } from "./updates_from_tray";

export type PageName = "recording" | "meetings" | "calendar" | "inbox" | "chat" | "tasks" | "time" | "settings";

const LINKS: { page: PageName; href: string; label: string }[] = [
  { page: "recording", href: "/index.html", label: "Record" },
  { page: "meetings", href: "/meetings.html", label: "Meetings" },
  { page: "calendar", href: "/calendar.html", label: "Calendar" },
  { page: "inbox", href: "/inbox.html", label: "Inbox" },
  { page: "chat", href: "/chat.html", label: "Chat" },
  { page: "tasks", href: "/tasks.html", label: "Tasks" },
  { page: "time", href: "/time.html", label: "Time" },
  { page: "settings", href: "/settings.html", label: "Settings" },
];

// `ownHeading`: the page names itself in a heading of its own, so the product name is no heading.
// With `events`, the meeting scheduler's announcements show under the bar. `linksOff`: the pages
// cannot be used yet (the first launch is not finished), so the bar offers none. `badges`: the
// page follows the modules' badges itself and hands them in.
export function PageHeader(props: {
  current: PageName | null;
  connection: Connection;
  ownHeading?: boolean;
  events?: EventStream;
  linksOff?: boolean;
  badges?: ModuleBadges | null;
}) {
  const { current, connection, ownHeading = false, events, linksOff = false } = props;
  const own = useModuleBadges(connection, events, props.badges === undefined);
  const badges = props.badges === undefined ? own.badges : props.badges;
  useUnreadTitle(badges);
  useHeldNotesDelivery(current !== null, connection, events);
  return (
    <>
    <header class="bar">
      {ownHeading ? <p class="brand">vantiro log</p> : <h1>vantiro log</h1>}
      {linksOff ? (
        // The pages open once set-up is finished; until then the bar names no place to go.
        <p class="bar-setup">Setting up vantiro log</p>
      ) : (
        <nav aria-label="Pages">
          <ul class="page-links">
            {LINKS.map((link) => (
              <li key={link.page}>
                <a href={link.href} aria-current={link.page === current ? "page" : undefined}>
                  {link.label}
                  {link.page === "inbox" && <UnreadBadge count={badges?.inbox ?? 0} what="in the inbox" />}
                </a>
              </li>
            ))}
          </ul>
        </nav>
      )}
      <div class="bar-state">
        {current !== null && <RecordingIndicator connection={connection} onRecorder={current === "recording"} events={events} />}
        <ConnectionState state={connection} />
      </div>
    </header>
    {events && <MeetingAnnouncements events={events} onRecorder={current === "recording"} />}
    {events && <CallOffer events={events} onRecorder={current === "recording"} />}
    <UpdatesFromTray />
    </>
  );
}
