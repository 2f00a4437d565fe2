// The meeting scheduler's announcements as notices under the header of every page: a meeting
// about to start or ending, a calendar prompt that offers to record, and a starting meeting, which
// is recorded at once when auto-start is on. A meeting whose notes the person starts in one of
// the service's pages is recorded at once. Whenever a recording was started for a calendar
// meeting, the page says so until the notice is dismissed, whatever the system notifications do.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { MeetingEvent } from "../bridge/vantiro_commands";
import "../bridge/vantiro_commands";
import "../bridge/module_commands";
import {
  calendarRecording,
  type CalendarMeeting,
  type CalendarRecording,
  forgetCalendarRecording,
  linkStoppedCalendarRecording,
  markCalendarRecordingSeen,
  startCalendarRecording,
} from "../calendar/calendar_recording";

interface Announcement {
  key: string;
  text: string;
  offerRecord: MeetingEvent | null;
}

const MAX_SHOWN = 3;

export function MeetingAnnouncements({ events, onRecorder }: { events: EventStream; onRecorder: boolean }) {
  const [shown, setShown] = useState<Announcement[]>([]);
  const [started, setStarted] = useState<CalendarRecording | null>(() => unseen());
  const [error, setError] = useState<string | null>(null);

  const add = (a: Announcement) =>
    setShown((list) => [a, ...list.filter((x) => x.key !== a.key)].slice(0, MAX_SHOWN));
  const drop = (key: string) => setShown((list) => list.filter((x) => x.key !== key));

  const record = async (meeting: CalendarMeeting, automatic: boolean) => {
    setError(null);
    try {
      if (await startCalendarRecording(meeting, automatic)) setStarted(unseen());
      else if (!automatic) setError("A recording is already running.");
    } catch (e) {
      setError("Recording did not start for " + meeting.title + ": " + messageOf(e));
    }
  };

  useEffect(() => {
    const offs = [
      events.on("vantiro-meeting-approaching", (m) =>
        add({ key: m.eventKey + ":approaching", text: m.title + " starts in a minute.", offerRecord: m }),
      ),
      events.on("vantiro-calendar-meeting-prompt", (m) =>
        add({ key: m.eventKey + ":prompt", text: m.title + " is on your calendar now. Record it?", offerRecord: m }),
      ),
      events.on("vantiro-meeting-ending", (m) => add({ key: m.eventKey + ":ending", text: m.title + " is ending.", offerRecord: null })),
      events.on("vantiro-meeting-starting", (m) => {
        invoke("vantiro_get_auto_start").then(
          (auto) => {
            if (auto) void record(m, true);
            else add({ key: m.eventKey + ":starting", text: m.title + " is starting.", offerRecord: m });
          },
          () => add({ key: m.eventKey + ":starting", text: m.title + " is starting.", offerRecord: m }),
        );
      }),
      events.on("vantiro-start-notes", (request) => void record(request, false)),
      events.on("recording-stopped", (stopped) => {
        setStarted(null);
        // The recorder links the meeting it saves itself; elsewhere it is found by its folder.
        if (onRecorder) return;
        const origin = calendarRecording();
        forgetCalendarRecording();
        if (origin && stopped.folder_path)
          linkStoppedCalendarRecording(origin, stopped.folder_path).catch((e) =>
            setError("The recorded meeting was not linked to " + origin.title + " in your calendar: " + messageOf(e)),
          );
      }),
    ];
    // A notice left from a recording that has ended since is not shown again.
    if (calendarRecording()) {
      invoke("get_recording_state").then(
        (s) => {
          if (s.is_recording) return;
          forgetCalendarRecording();
          setStarted(null);
        },
        () => {},
      );
    }
    return () => offs.forEach((off) => off());
  }, [events]);

  if (shown.length === 0 && started === null && error === null) return null;
  return (
    <section class="announcements" aria-label="Meeting notices">
      {error && (
        <p class="notice error" role="alert">
          <span>{error}</span>
          <button type="button" class="quiet" onClick={() => setError(null)}>
            Dismiss
          </button>
        </p>
      )}
      {started && (
        <p class="notice info started" role="status">
          <span>
            <strong>Recording started for {started.title}</strong>
            {started.automatic ? " \u2014 your calendar said it was starting." : "."}{" "}
            {!onRecorder && <a href="/index.html">Open the recorder</a>}
          </span>
          <button
            type="button"
            class="quiet"
            onClick={() => {
              markCalendarRecordingSeen();
              setStarted(null);
            }}
          >
            Dismiss
          </button>
        </p>
      )}
      {shown.map((a) => (
        <p key={a.key} class="notice info" role="status">
          <span>{a.text}</span>
          {a.offerRecord && (
            <button
              type="button"
              onClick={() => {
                drop(a.key);
                void record(a.offerRecord!, false);
              }}
            >
              Record
            </button>
          )}
          <button type="button" class="quiet" onClick={() => drop(a.key)}>
            Dismiss
          </button>
        </p>
      ))}
    </section>
  );
}

function unseen(): CalendarRecording | null {
  const r = calendarRecording();
  return r && !r.seen ? r : null;
}
