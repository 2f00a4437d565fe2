// The embedded modules' badge record: read once the back end is reachable, then kept by its event.
// A back end without the modules answers nothing worth showing, so failures leave it unknown.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { ModuleBadges } from "../bridge/module_commands";
import "../bridge/module_commands";

export function useModuleBadges(connection: Connection, events?: EventStream): ModuleBadges | null {
  const [badges, setBadges] = useState<ModuleBadges | null>(null);
  useEffect(() => events?.on("vantiro-module-badges", setBadges), [events]);
  useEffect(() => {
    if (connection !== "connected") return;
    let gone = false;
    invoke("vantiro_module_badges").then(
      (b) => {
        if (!gone) setBadges(b);
      },
      () => {
        // unknown until the event tells
      },
    );
    return () => {
      gone = true;
    };
  }, [connection]);
  return badges;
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
