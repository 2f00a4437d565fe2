// The embedded modules' badge record: read once the back end is reachable, then kept by its event.
// A back end without the modules answers nothing worth showing, so failures leave it unknown.
// The last record is kept with the page's event stream: a header that mounts again (the start page
// trades its own for the recorder's) shows the count at once instead of dropping it until asked.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { ModuleBadges } from "../bridge/module_commands";
import "../bridge/module_commands";

const known = new WeakMap<EventStream, ModuleBadges>();

// `read`: an answer or a failure came, so the page can decide what the badges decide.
// `follow` false: another part of the page follows them already, so this one neither reads nor listens.
export function useModuleBadges(connection: Connection, events?: EventStream, follow = true): { badges: ModuleBadges | null; read: boolean } {
  const [badges, setShown] = useState<ModuleBadges | null>(() => (events && known.get(events)) ?? null);
  const [failed, setFailed] = useState(false);
  const setBadges = useCallback(
    (b: ModuleBadges) => {
      if (events) known.set(events, b);
      setShown(b);
    },
    [events],
  );
  useEffect(() => (follow ? events?.on("vantiro-module-badges", setBadges) : undefined), [events, setBadges, follow]);
  useEffect(() => {
    if (!follow || (connection !== "connected" && connection !== "full")) return;
    let gone = false;
    invoke("vantiro_module_badges").then(
      (b) => {
        if (!gone) setBadges(b);
      },
      () => {
        // unknown until the event tells
        if (!gone) setFailed(true);
      },
    );
    return () => {
      gone = true;
    };
  }, [connection, setBadges, follow]);
  return { badges, read: badges !== null || failed };
}

// The unread count beside a page link; nothing at 0.
export function UnreadBadge({ count, what }: { count: number; what: string }) {
  if (!(count > 0)) return null;
  const shown = count > 99 ? "99+" : String(count);
  return (
    <span class="unread-badge">
      <span aria-hidden="true">{shown}</span>
      <span class="visually-hidden">{", " + count + " unread " + what}</span>
    </span>
  );
}

// The unread messages of the inbox and the team chat ahead of the page's title, "(3) Inbox - vantiro
// log", as the window's title and a browser tab show it; the title as it was at 0.
export function useUnreadTitle(badges: ModuleBadges | null) {
  const base = useRef(document.title);
  const unread = (badges?.inbox ?? 0) + (badges?.chat ?? 0);
  useEffect(() => {
    document.title = unread > 0 ? "(" + (unread > 99 ? "99+" : unread) + ") " + base.current : base.current;
  }, [unread]);
}
