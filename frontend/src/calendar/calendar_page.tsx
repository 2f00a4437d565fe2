// The calendar page: today's and upcoming meetings first, each with join and record, then the
// meeting alerts' state, colleagues' calendars for a chosen range, and contact and conversation
// search. Without a connected account it says so in one line that leads to the account settings.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { CalendarEventView, CalendarPerson, ContactHit, ConversationHit, UpcomingMeeting, VantiroStatus } from "../bridge/vantiro_commands";
import "../bridge/vantiro_commands";
import { PageHeader } from "../ui/page_header";
import { startCalendarRecording } from "./calendar_recording";

const REFRESH_MS = 300_000;

const timeOf = (text: string) => {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
};
const dayOf = (text: string) => {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "";
  const today = new Date();
  const same = (a: Date, b: Date) => a.toDateString() === b.toDateString();
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  if (same(d, today)) return "Today";
  if (same(d, tomorrow)) return "Tomorrow";
  return d.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
};
const isoDay = (d: Date) =>
  d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
// Local midnight (or the day's last second) as an RFC 3339 text with the local offset.
function localBound(day: string, endOfDay: boolean): string {
  const [y, m, d] = day.split("-").map(Number);
  const at = endOfDay ? new Date(y, m - 1, d, 23, 59, 59) : new Date(y, m - 1, d, 0, 0, 0);
  const offset = -at.getTimezoneOffset();
  const sign = offset >= 0 ? "+" : "-";
  const abs = Math.abs(offset);
  const p = (n: number) => String(n).padStart(2, "0");
  return day + "T" + (endOfDay ? "23:59:59" : "00:00:00") + sign + p(Math.floor(abs / 60)) + ":" + p(abs % 60);
}

function whenWords(m: UpcomingMeeting): string {
  if (m.isCurrent) return "Now";
  if (m.minutesUntilStart < 0) return "Ended";
  if (m.minutesUntilStart < 60) return "In " + Math.max(1, m.minutesUntilStart) + " min";
  return "";
}

function UpcomingList({ meetings, links, onNotice }: {
  meetings: UpcomingMeeting[];
  links: Map<string, string>;
  onNotice: (kind: "info" | "error", text: string) => void;
}) {
  const now = Date.now();
  const coming = meetings.filter((m) => m.isCurrent || new Date(m.endTime).getTime() >= now);
  if (coming.length === 0) return <p class="muted">Nothing else on your calendar today.</p>;
  const join = async (url: string) => {
    try {
      await invoke("open_external_url", { url });
    } catch (e) {
      onNotice("error", "Could not open the meeting link: " + messageOf(e));
    }
  };
  const record = async (m: UpcomingMeeting, link: string | undefined) => {
    try {
      if (await startCalendarRecording({ ...m, meetingLink: link ?? null }, false)) window.location.href = "/index.html";
      else onNotice("error", "A recording is already running. Stop it on the recorder first.");
    } catch (e) {
      onNotice("error", "Recording did not start: " + messageOf(e));
    }
  };
  return (
    <ul class="upcoming">
      {coming.map((m) => {
        const link = links.get(linkKey(m.appointmentId, m.title, m.startTime));
        const when = whenWords(m);
        return (
          <li key={m.eventKey} class={m.isCurrent ? "current" : undefined}>
            <div class="upcoming-time">
              <span class="day">{dayOf(m.startTime)}</span>
              <span>
                {timeOf(m.startTime)}–{timeOf(m.endTime)}
              </span>
            </div>
            <div class="upcoming-what">
              <span class="upcoming-title">{m.title}</span>
              {m.attendeeNames.length > 0 && <span class="muted">with {m.attendeeNames.join(", ")}</span>}
              {m.coveredByNotetaker && <span class="muted">The notetaker records this one.</span>}
            </div>
            <div class="upcoming-actions">
              {when && <span class={"badge" + (m.isCurrent ? " live" : "")}>{when}</span>}
              {link && (
                <button type="button" onClick={() => void join(link)} aria-label={"Join " + m.title}>
                  Join
                </button>
              )}
              <button type="button" class="primary" onClick={() => void record(m, link)} aria-label={"Record " + m.title}>
                Record
              </button>
            </div>
          </li>
        );
      })}
    </ul>
  );
}

const linkKey = (appointmentId: string | null, title: string, start: string) =>
  appointmentId !== null ? "a:" + appointmentId : "t:" + title + "|" + new Date(start).getTime();

function SchedulerState({ running, onToggle, auto, onAuto }: {
  running: boolean | null;
  onToggle: () => void;
  auto: boolean | null;
  onAuto: (on: boolean) => void;
}) {
  return (
    <div class="scheduler">
      <p role="status" aria-label="Meeting alerts">
        <span class={"dot " + (running ? "on" : "off")} aria-hidden="true" />
        {running === null ? "Checking meeting alerts\u2026" : running ? "Meeting alerts are on" : "Meeting alerts are off"}
      </p>
      {running !== null && (
        <button type="button" class="quiet" onClick={onToggle}>
          {running ? "Turn off" : "Turn on"}
        </button>
      )}
      {auto !== null && (
        <label class="check">
          <input type="checkbox" checked={auto} onChange={(e) => onAuto((e.target as HTMLInputElement).checked)} />
          Start recording when a meeting starts
        </label>
      )}
    </div>
  );
}

function Colleagues() {
  const [people, setPeople] = useState<CalendarPerson[] | null>(null);
  const [meId, setMeId] = useState<string>("");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [from, setFrom] = useState(isoDay(new Date()));
  const [to, setTo] = useState(isoDay(new Date(Date.now() + 6 * 86_400_000)));
  const [events, setEvents] = useState<CalendarEventView[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke("vantiro_get_calendar_scopes").then(
      (s) => {
        setMeId(s.meId);
        setPeople(s.people);
      },
      (e) => setError("Could not read whose calendars you can see: " + messageOf(e)),
    );
  }, []);

  const show = async (e: Event) => {
    e.preventDefault();
    if (from > to) {
      setError("The first day comes after the last one.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const ids = [...chosen];
      const list = await invoke("vantiro_get_calendar_events", {
        start: localBound(from, false),
        end: localBound(to, true),
        userIds: ids.length === 0 ? [] : [meId, ...ids],
        people: (people ?? []).filter((p) => chosen.has(p.id)).map((p) => ({ id: p.id, name: p.name })),
      });
      setEvents(list);
    } catch (err) {
      setError("Could not read the calendars: " + messageOf(err));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (id: string) =>
    setChosen((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  let lastDay = "";
  return (
    <section class="card" aria-labelledby="colleagues-title">
      <h2 id="colleagues-title">Colleagues' calendars</h2>
      <form class="colleagues-form" onSubmit={(e) => void show(e)}>
        {people !== null && people.length > 0 && (
          <fieldset class="people">
            <legend>Whose</legend>
            {people.map((p) => (
              <label key={p.id} class="check">
                <input type="checkbox" checked={chosen.has(p.id)} onChange={() => toggle(p.id)} />
                {p.name}
              </label>
            ))}
          </fieldset>
        )}
        {people !== null && people.length === 0 && <p class="muted">No colleague shares a calendar with you; your own is shown.</p>}
        <div class="range">
          <label>
            From <input type="date" value={from} onInput={(e) => setFrom((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            To <input type="date" value={to} onInput={(e) => setTo((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" disabled={busy}>
            {busy ? "Reading\u2026" : "Show calendars"}
          </button>
        </div>
      </form>
      {error && <p class="inline-error" role="alert">{error}</p>}
      {events !== null && events.length === 0 && <p class="muted">Nothing on these calendars in that range.</p>}
      {events !== null && events.length > 0 && (
        <ul class="calendar-events" aria-label="Calendar events">
          {events.map((ev) => {
            const day = ev.allDay ? ev.start.slice(0, 10) : dayOf(ev.start);
            const heading = day !== lastDay ? day : null;
            lastDay = day;
            return (
              <li key={ev.eventKey + (ev.ownerUserId ?? "")}>
                {heading && <h3 class="day-heading">{heading}</h3>}
                <div class="calendar-event">
                  <span class="upcoming-time">{ev.allDay ? "All day" : timeOf(ev.start) + "\u2013" + timeOf(ev.end)}</span>
                  <span class="upcoming-title">{ev.title}</span>
                  {ev.ownerUserId !== null && <span class="owner">{ev.ownerUserId === meId ? "You" : ev.ownerName ?? "Colleague"}</span>}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// The inbox's page of one conversation, as "/conversations?conversation=email:42".
function conversationPath(v: { source: string; id: string }): string {
  return "/conversations?conversation=" + encodeURIComponent(v.source) + ":" + encodeURIComponent(v.id);
}

function Search() {
  const [query, setQuery] = useState("");
  const [contacts, setContacts] = useState<ContactHit[] | null>(null);
  const [conversations, setConversations] = useState<ConversationHit[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (e: Event) => {
    e.preventDefault();
    const q = query.trim();
    if (q.length < 2) {
      setError("Type at least two letters.");
      return;
    }
    setBusy(true);
    setError(null);
    const [c, v] = await Promise.allSettled([invoke("vantiro_search_contacts", { query: q }), invoke("vantiro_search_conversations", { query: q })]);
    setBusy(false);
    setContacts(c.status === "fulfilled" ? c.value : null);
    setConversations(v.status === "fulfilled" ? v.value : null);
    const failed = [c, v].filter((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failed.length > 0) setError("Search failed: " + messageOf(failed[0].reason));
  };

  // The inbox opens on the conversation: its page is given to the inbox module, which shows it
  // when the inbox page opens.
  const openInInbox = async (v: ConversationHit) => {
    setError(null);
    try {
      await invoke("vantiro_module_open_path", { module: "inbox", path: conversationPath(v) });
      location.assign("/inbox.html");
    } catch (e) {
      setError("The conversation could not be opened: " + messageOf(e));
    }
  };

  return (
    <section class="card" aria-labelledby="search-title">
      <h2 id="search-title">Find a contact or conversation</h2>
      <form class="search-form" role="search" onSubmit={(e) => void run(e)}>
        <input
          type="search"
          aria-label="Name, e-mail or company"
          placeholder="Name, e-mail or company"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={busy}>
          {busy ? "Searching\u2026" : "Search"}
        </button>
      </form>
      {error && <p class="inline-error" role="alert">{error}</p>}
      {(contacts !== null || conversations !== null) && (
        <div class="search-results">
          <div>
            <h3>Contacts</h3>
            {contacts !== null && contacts.length === 0 && <p class="muted">No contact found.</p>}
            <ul aria-label="Contacts">
              {(contacts ?? []).map((c) => (
                <li key={c.id}>
                  <span class="upcoming-title">{c.name}</span>
                  <span class="muted">{[c.email, c.phone, c.company].filter(Boolean).join(" \u00b7 ")}</span>
                </li>
              ))}
            </ul>
          </div>
          <div>
            <h3>Conversations</h3>
            {conversations !== null && conversations.length === 0 && <p class="muted">No conversation found.</p>}
            <ul aria-label="Conversations">
              {(conversations ?? []).map((v) => (
                <li key={v.source + v.id}>
                  <span class="upcoming-title">
                    {v.contactName ?? "Unknown contact"}
                    {v.unreadCount > 0 && <span class="badge">{v.unreadCount} unread</span>}
                  </span>
                  <span class="muted">
                    {v.source}
                    {v.lastMessagePreview ? " \u00b7 " + v.lastMessagePreview : ""}
                  </span>
                  <button type="button" class="quiet" onClick={() => void openInInbox(v)}
                          aria-label={"Open the conversation with " + (v.contactName ?? "an unknown contact") + " in the inbox"}>
                    Open in inbox
                  </button>
                </li>
              ))}
            </ul>
          </div>
        </div>
      )}
    </section>
  );
}

export function CalendarPage({ events }: { events: EventStream }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [status, setStatus] = useState<VantiroStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [meetings, setMeetings] = useState<UpcomingMeeting[] | null>(null);
  const [links, setLinks] = useState<Map<string, string>>(new Map());
  const [running, setRunning] = useState<boolean | null>(null);
  const [auto, setAuto] = useState<boolean | null>(null);
  const [notice, setNotice] = useState<{ kind: "info" | "error"; text: string } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);

  // Read at once, without waiting for the event stream, and again after each reconnect.
  useEffect(() => {
    const read = () =>
      invoke("vantiro_get_status").then(
        (next) => {
          setStatus(next);
          setStatusError(null);
        },
        (e) => setStatusError(messageOf(e)),
      );
    void read();
    return events.onConnected((again) => {
      if (again) void read();
    });
  }, [events]);

  const connected = status?.connected === true;

  const refresh = useCallback(async () => {
    try {
      setMeetings(await invoke("vantiro_refresh_appointments"));
      setLoadError(null);
    } catch (e) {
      setLoadError("Could not read today's meetings: " + messageOf(e));
    }
    // The meeting links live on the calendar's own events.
    const today = isoDay(new Date());
    invoke("vantiro_get_calendar_events", { start: localBound(today, false), end: localBound(today, true), userIds: [] }).then(
      (list) => {
        const map = new Map<string, string>();
        for (const ev of list) if (ev.meetingLink) map.set(linkKey(ev.appointmentId, ev.title, ev.start), ev.meetingLink);
        setLinks(map);
      },
      () => {
        // without links the meetings are still listed, only without "Join"
      },
    );
  }, []);

  useEffect(() => {
    if (!connected) return;
    const offs = [events.on("vantiro-appointments-updated", (list) => setMeetings(list))];
    invoke("vantiro_start_scheduler").then(
      () => setRunning(true),
      (e) => {
        setRunning(false);
        setNotice({ kind: "error", text: "Meeting alerts could not start: " + messageOf(e) });
      },
    );
    invoke("vantiro_get_auto_start").then(setAuto, () => setAuto(null));
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      clearInterval(timer);
      offs.forEach((off) => off());
    };
  }, [connected, events, refresh]);

  const toggleScheduler = async () => {
    try {
      if (running) {
        await invoke("vantiro_stop_scheduler");
      } else {
        await invoke("vantiro_start_scheduler");
      }
      setRunning(await invoke("vantiro_is_scheduler_running"));
    } catch (e) {
      setNotice({ kind: "error", text: messageOf(e) });
    }
  };
  const changeAuto = async (on: boolean) => {
    try {
      await invoke("vantiro_set_auto_start", { enabled: on });
      setAuto(on);
    } catch (e) {
      setNotice({ kind: "error", text: "Could not save the choice: " + messageOf(e) });
    }
  };

  return (
    <>
      <PageHeader current="calendar" connection={connection} events={events} ownHeading />
      <main class="calendar-page">
        <h1>Calendar</h1>
        {statusError && <p class="inline-error" role="alert">{"Could not read the account: " + statusError}</p>}
        {status === null && statusError === null && <p class="muted">Reading your account{"\u2026"}</p>}
        {status !== null && !connected && (
          <p class="not-connected">
            Connect your vantiro account to see your meetings here: <a href="/settings.html#account">Settings → Account</a>
          </p>
        )}
        {connected && (
          <>
            {notice && (
              <p class={"notice " + notice.kind} role={notice.kind === "error" ? "alert" : "status"}>
                <span>{notice.text}</span>
                <button type="button" class="quiet" onClick={() => setNotice(null)}>
                  Dismiss
                </button>
              </p>
            )}
            <section class="card today" aria-labelledby="today-title">
              <div class="card-head">
                <h2 id="today-title">Today</h2>
                <SchedulerState running={running} onToggle={() => void toggleScheduler()} auto={auto} onAuto={(on) => void changeAuto(on)} />
              </div>
              {loadError && <p class="inline-error" role="alert">{loadError}</p>}
              {meetings === null && loadError === null && <p class="muted">Reading today's meetings{"\u2026"}</p>}
              {meetings !== null && (
                <UpcomingList meetings={meetings} links={links} onNotice={(kind, text) => setNotice({ kind, text })} />
              )}
            </section>
            <Colleagues />
            <Search />
          </>
        )}
      </main>
    </>
  );
}
