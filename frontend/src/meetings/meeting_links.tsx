// Who took part in the meeting, the calendar appointment and call link it belongs to, and its
// folder on disk: each shown under the title and changed where it stands. A refusal is said in
// plain words beside the control and what was typed stays in it.
import { useEffect, useState } from "preact/hooks";
import { useFirstRead } from "../ui/first_draw";
import { invoke, messageOf } from "../bridge/client";
import type { MeetingMetadata } from "../bridge/meetings_commands";
import type { UpcomingMeeting } from "../bridge/vantiro_commands";
import "../bridge/meetings_commands";
import "../bridge/meeting_edit_commands";
import "../bridge/vantiro_commands";

const APPOINTMENT = "appointment:";
// The key a meeting is linked to an appointment by.
const keyOf = (m: UpcomingMeeting) => APPOINTMENT + (m.appointmentId ?? "");
const DAY_MS = 86_400_000;

// The appointment id of an event key that names one.
export function appointmentOf(eventKey: string | null): string | null {
  if (eventKey === null || !eventKey.startsWith(APPOINTMENT)) return null;
  const id = eventKey.slice(APPOINTMENT.length).trim();
  return id === "" ? null : id;
}

// The rule the back end keeps a link by: http or https with something after the slashes.
export function isMeetingLink(text: string): boolean {
  const t = text.trim().toLowerCase();
  for (const scheme of ["https://", "http://"]) if (t.startsWith(scheme)) return t.length > scheme.length && t[scheme.length] !== "/";
  return false;
}

// Labels the transcript gives when nobody has named a voice.
const UNNAMED = /^(Speaker [A-Z]{1,2}|Speaker \d+|SPEAKER_\d+|You|Remote|Audio|Unknown)$/;

// The people the transcript names: its speakers once renamed, in the order they first speak.
export function namedSpeakers(speakers: (string | null)[]): string[] {
  const out: string[] = [];
  for (const s of speakers) {
    const name = s?.trim() ?? "";
    if (name !== "" && !UNNAMED.test(name) && !out.includes(name)) out.push(name);
  }
  return out;
}

function Participants(props: { meeting: MeetingMetadata; speakers: string[]; onSaved: (names: string[]) => void }) {
  const { meeting, speakers, onSaved } = props;
  const names = meeting.participants;
  const [adding, setAdding] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const store = async (next: string[]): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await invoke("api_set_meeting_participants", { meetingId: meeting.id, participants: next });
      onSaved(next);
      return true;
    } catch (e) {
      setError("The people were not saved: " + messageOf(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const add = async (e: Event) => {
    e.preventDefault();
    const name = adding.trim();
    if (name === "" || busy) return;
    if (await store([...names, name])) setAdding("");
  };

  return (
    <div class="meeting-people" role="group" aria-labelledby="people-label">
      <span class="link-label" id="people-label">
        People
      </span>
      {names.length === 0 && (
        <span class="muted">
          {speakers.length === 0 ? "No one added yet." : "No one added yet; the transcript names " + listWords(speakers) + "."}
        </span>
      )}
      <ul class="people-list" aria-label="People in the meeting">
        {names.map((name, i) => (
          <li key={i + ":" + name}>
            <span>{name}</span>
            <button
              type="button"
              class="quiet"
              disabled={busy}
              aria-label={"Remove " + name}
              onClick={() => void store(names.filter((_, j) => j !== i))}
            >
              {"\u00d7"}
            </button>
          </li>
        ))}
      </ul>
      <form class="people-add" onSubmit={(e) => void add(e)}>
        <label class="visually-hidden" for="person-to-add">
          Add a person
        </label>
        <input
          id="person-to-add"
          type="text"
          placeholder="Add a person"
          value={adding}
          readOnly={busy}
          onInput={(e) => setAdding(e.currentTarget.value)}
        />
        <button type="submit" disabled={busy || adding.trim() === ""}>
          Add
        </button>
      </form>
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

interface Stored {
  eventKey: string | null;
  link: string | null;
}

function CalendarLink(props: { meeting: MeetingMetadata }) {
  const { meeting } = props;
  const [stored, setStored] = useState<Stored | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [choices, setChoices] = useState<UpcomingMeeting[] | null>(null);
  // Whether an account is signed in, once asked: appointments to choose from need one.
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [key, setKey] = useState("");
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useFirstRead(stored !== null || readError !== null);

  // The stored link comes with the meeting list; it is read once the page has what it needs first.
  const read = async () => {
    try {
      const all = await invoke("api_get_meetings", {});
      const mine = all.find((m) => m.id === meeting.id);
      setStored({ eventKey: mine?.calendar_event_key ?? null, link: mine?.meeting_link ?? null });
      setReadError(null);
    } catch (e) {
      setReadError("The calendar link could not be read: " + messageOf(e));
    }
  };
  useEffect(() => {
    const t = setTimeout(() => void read(), 0);
    return () => clearTimeout(t);
  }, [meeting.id]);

  const open = async () => {
    setKey(stored?.eventKey ?? "");
    setLink(stored?.link ?? "");
    setError(null);
    setEditing(true);
    setChoices(null);
    // The account's appointments around the meeting's day, when an account is connected.
    try {
      const connected = await invoke("vantiro_is_connected");
      setSignedIn(connected);
      if (!connected) return setChoices([]);
      const at = new Date(meeting.created_at);
      const offset = Number.isNaN(at.getTime()) ? 0 : Math.round((at.getTime() - Date.now()) / DAY_MS);
      const list = await invoke("vantiro_get_appointments_in_range", { daysBack: Math.max(0, 1 - offset), daysAhead: Math.max(0, offset + 1) });
      setChoices(list.filter((m) => m.appointmentId !== null));
    } catch {
      setChoices([]);
    }
  };

  const save = async (e: Event, clear = false) => {
    e.preventDefault();
    const typed = clear ? "" : link.trim();
    if (typed !== "" && !isMeetingLink(typed)) return setError("A call link begins with https:// or http://, followed by its address.");
    setBusy(true);
    setError(null);
    try {
      await invoke("api_set_meeting_calendar_event", { meetingId: meeting.id, eventKey: clear ? null : key.trim() || null, meetingLink: typed });
      await read();
      setEditing(false);
    } catch (err) {
      setError("The calendar link was not saved: " + messageOf(err));
    } finally {
      setBusy(false);
    }
  };

  const appointment = appointmentOf(stored?.eventKey ?? null);
  const titleOf = (eventKey: string) => choices?.find((c) => keyOf(c) === eventKey)?.title;

  if (!editing) {
    return (
      <div class="meeting-calendar" role="group" aria-labelledby="calendar-label">
        <span class="link-label" id="calendar-label">
          Calendar
        </span>
        <span aria-label="Calendar link">
          {stored === null
            ? "\u2026"
            : stored.eventKey === null
              ? "Not linked to an appointment."
              : appointment !== null
                ? titleOf(stored.eventKey)
                  ? "Appointment \u201c" + titleOf(stored.eventKey) + "\u201d"
                  : "Appointment " + appointment
                : "Calendar event " + stored.eventKey}
          {stored?.link && (
            <>
              {" \u00b7 "}
              <a
                href={stored.link}
                onClick={(e) => {
                  e.preventDefault();
                  invoke("open_external_url", { url: stored.link ?? "" }).catch((err) => setReadError("The call link could not be opened: " + messageOf(err)));
                }}
              >
                Call link
              </a>
            </>
          )}
        </span>
        <button type="button" class="quiet" disabled={stored === null} onClick={() => void open()}>
          {stored?.eventKey || stored?.link ? "Change" : "Link"}
        </button>
        {readError && (
          <p class="inline-error" role="alert">
            {readError}
          </p>
        )}
      </div>
    );
  }
  return (
    <form
      class="meeting-calendar editing"
      aria-label="Calendar link"
      onSubmit={(e) => void save(e)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !busy) {
          e.preventDefault();
          setEditing(false);
        }
      }}
    >
      <div class="field">
        <label for="calendar-event">Appointment</label>
        {choices && choices.length > 0 ? (
          <select id="calendar-event" value={key} disabled={busy} onChange={(e) => setKey(e.currentTarget.value)}>
            <option value="">None</option>
            {key !== "" && !choices.some((c) => keyOf(c) === key) && <option value={key}>{key}</option>}
            {choices.map((c) => (
              <option key={keyOf(c)} value={keyOf(c)}>
                {new Date(c.startTime).toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }) +
                  " \u00b7 " +
                  c.title}
              </option>
            ))}
          </select>
        ) : (
          <input
            id="calendar-event"
            type="text"
            placeholder={choices === null ? "Reading your appointments\u2026" : "appointment:<id>"}
            aria-describedby={signedIn === false ? "calendar-event-hint" : undefined}
            value={key}
            readOnly={busy}
            onInput={(e) => setKey(e.currentTarget.value)}
          />
        )}
        {key !== "" && titleOf(key) === undefined && choices !== null && choices.length > 0 && (
          <span class="muted">Not among your appointments of these days.</span>
        )}
        {signedIn === false && (
          <p class="muted" id="calendar-event-hint">
            {"Your appointments are offered here once a vantiro account is signed in. "}
            <a href="/settings.html#account">Sign in under Settings → Account</a>
            {", or type an appointment key you know."}
          </p>
        )}
      </div>
      <div class="field">
        <label for="calendar-call-link">Call link</label>
        <input
          id="calendar-call-link"
          type="url"
          placeholder="https://"
          value={link}
          readOnly={busy}
          onInput={(e) => setLink(e.currentTarget.value)}
        />
      </div>
      <div class="controls">
        <button type="submit" class="primary" disabled={busy}>
          Save link
        </button>
        <button type="button" disabled={busy} onClick={() => setEditing(false)}>
          Cancel
        </button>
        {(stored?.eventKey || stored?.link) && (
          <button type="button" class="quiet" disabled={busy} onClick={(e) => void save(e, true)}>
            Remove the link
          </button>
        )}
      </div>
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

function OpenFolder({ meeting }: { meeting: MeetingMetadata }) {
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!meeting.folder_path) return null;
  const open = async () => {
    setBusy(true);
    setProblem(null);
    try {
      await invoke("open_meeting_folder", { meetingId: meeting.id });
    } catch (e) {
      setProblem(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="meeting-folder">
      <button type="button" disabled={busy} onClick={() => void open()}>
        Open folder
      </button>
      {problem && (
        <div class="inline-error" role="alert">
          <p>{"The folder could not be opened: " + problem.replace(/^Failed to open folder: /, "") + "."}</p>
          <p>
            It is at <code class="folder-path">{meeting.folder_path}</code>
          </p>
        </div>
      )}
    </div>
  );
}

function listWords(names: string[]): string {
  return names.length <= 1 ? names.join("") : names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
}

// `speakers`: the people the transcript names (namedSpeakers).
export function MeetingLinks(props: { meeting: MeetingMetadata; speakers: string[]; onChanged: (meeting: MeetingMetadata) => void }) {
  const { meeting, speakers, onChanged } = props;
  return (
    <div class="meeting-links">
      <Participants meeting={meeting} speakers={speakers} onSaved={(participants) => onChanged({ ...meeting, participants })} />
      <CalendarLink meeting={meeting} />
      <OpenFolder meeting={meeting} />
    </div>
  );
}
