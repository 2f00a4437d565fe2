// The stored meetings grouped by the day they were held, newest first, each with its time, length,
// speakers and first line. Only the first rows are drawn; more follow as the list scrolls into
// view (or on "Show more meetings"), so that ten thousand meetings open as quickly as fifty.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { MeetingListItem } from "../bridge/meetings_commands";
import { dayHeading, dayKey, formatLength, formatTimeOfDay, TITLE_MAX } from "./format";

export const LIST_STEP = 50;

export function detailsHref(id: string): string {
  return "/meeting-details.html?id=" + encodeURIComponent(id);
}

export interface RowHandlers {
  renaming: string | null;
  busy: boolean;
  onRename: (meeting: MeetingListItem) => void;
  onSaveTitle: (meeting: MeetingListItem, title: string) => void;
  onCancelRename: () => void;
  onDelete: (meeting: MeetingListItem) => void;
}

// When a meeting began: its recording's start where known, else the time it was stored.
export function heldAt(meeting: MeetingListItem): string {
  return meeting.started_at ?? meeting.created_at;
}

// "09:30 · 12 min · 2 speakers": the length is the audio's where known, else the last line's end.
export function meetingFacts(meeting: MeetingListItem, when: string): string {
  const facts = [when];
  const length = formatLength(meeting.audio_seconds ?? meeting.duration_seconds);
  if (length) facts.push(length);
  if (meeting.speaker_count > 0) facts.push(meeting.speaker_count === 1 ? "1 speaker" : meeting.speaker_count + " speakers");
  return facts.join(" \u00b7 ");
}

export function FirstLine({ meeting }: { meeting: MeetingListItem }) {
  if (!meeting.first_line) return null;
  const spoken = meeting.first_line_from === "transcript";
  return (
    <p class={spoken ? "first-line spoken" : "first-line"}>
      {spoken ? "\u201c" + meeting.first_line + "\u201d" : meeting.first_line}
    </p>
  );
}

function RenameForm(props: { meeting: MeetingListItem; busy: boolean; onSave: (title: string) => void; onCancel: () => void }) {
  const { meeting, busy, onSave, onCancel } = props;
  const [title, setTitle] = useState(meeting.title);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  return (
    <form
      class="rename"
      onSubmit={(e) => {
        e.preventDefault();
        onSave(title);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") onCancel();
      }}
    >
      <input
        ref={input}
        type="text"
        maxLength={TITLE_MAX}
        aria-label={"New title for " + meeting.title}
        value={title}
        disabled={busy}
        onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
      />
      <button type="submit" class="primary" disabled={busy}>
        Save title
      </button>
      <button type="button" onClick={onCancel} disabled={busy}>
        Cancel
      </button>
    </form>
  );
}

function MeetingRow({ meeting, handlers }: { meeting: MeetingListItem; handlers: RowHandlers }) {
  const renaming = handlers.renaming === meeting.id;
  // Back from renaming, the focus returns to the button that began it.
  const renameButton = useRef<HTMLButtonElement>(null);
  const wasRenaming = useRef(renaming);
  useEffect(() => {
    if (wasRenaming.current && !renaming) renameButton.current?.focus();
    wasRenaming.current = renaming;
  }, [renaming]);
  return (
    <li class="meeting">
      <div class="meeting-main">
        {renaming ? (
          <RenameForm
            meeting={meeting}
            busy={handlers.busy}
            onSave={(title) => handlers.onSaveTitle(meeting, title)}
            onCancel={handlers.onCancelRename}
          />
        ) : (
          <a class="title" href={detailsHref(meeting.id)}>
            {meeting.title}
          </a>
        )}
        <span class="facts">{meetingFacts(meeting, formatTimeOfDay(heldAt(meeting)))}</span>
        {meeting.has_transcript === false && <span class="badge">Not transcribed</span>}
        <FirstLine meeting={meeting} />
      </div>
      {!renaming && (
        <div class="row-actions">
          <button type="button" class="quiet" ref={renameButton} disabled={handlers.busy} aria-label={"Rename " + meeting.title} onClick={() => handlers.onRename(meeting)}>
            Rename
          </button>
          <button type="button" class="quiet danger" disabled={handlers.busy} aria-label={"Delete " + meeting.title} onClick={() => handlers.onDelete(meeting)}>
            Delete
          </button>
        </div>
      )}
    </li>
  );
}

interface Day {
  key: string;
  heading: string;
  meetings: MeetingListItem[];
}

// Consecutive meetings of one local day; a time that cannot be read goes under "Other meetings".
function groupByDay(meetings: MeetingListItem[]): Day[] {
  const days: Day[] = [];
  const now = new Date();
  for (const meeting of meetings) {
    const key = dayKey(heldAt(meeting)) ?? "other";
    const last = days[days.length - 1];
    if (last && last.key === key) last.meetings.push(meeting);
    else days.push({ key, heading: key === "other" ? "Other meetings" : dayHeading(key, now), meetings: [meeting] });
  }
  return days;
}

// Draws `step` more items whenever the end of what is drawn comes near the window, and again at
// once when the window still reaches it.
export function useGrowingLimit(total: number, resetKey: unknown) {
  const [limit, setLimit] = useState(LIST_STEP);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => setLimit(LIST_STEP), [resetKey]);
  useEffect(() => {
    const target = end.current;
    if (!target || limit >= total || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setLimit((n) => Math.min(total, n + LIST_STEP));
      },
      { rootMargin: "0px 0px 800px 0px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [limit, total]);
  return { limit: Math.min(limit, total), end, more: () => setLimit((n) => Math.min(total, n + LIST_STEP)) };
}

export function MeetingList({ meetings, handlers }: { meetings: MeetingListItem[]; handlers: RowHandlers }) {
  const { limit, end, more } = useGrowingLimit(meetings.length, null);
  const days = useMemo(() => groupByDay(meetings.slice(0, limit)), [meetings, limit]);
  const left = meetings.length - limit;
  return (
    <>
      <ul class="days" aria-label="Meetings">
        {days.map((day, i) => (
          <li class="day" key={day.key + "/" + i}>
            <h3 id={"day-" + i}>{day.heading}</h3>
            <ul class="meetings" aria-labelledby={"day-" + i}>
              {day.meetings.map((m) => (
                <MeetingRow key={m.id} meeting={m} handlers={handlers} />
              ))}
            </ul>
          </li>
        ))}
      </ul>
      {left > 0 && (
        <div class="list-end" ref={end}>
          <button type="button" onClick={more}>
            Show more meetings
          </button>
          <span class="muted">{left.toLocaleString() + (left === 1 ? " more meeting" : " more meetings")}</span>
        </div>
      )}
    </>
  );
}
