// The stored meetings: one page of the list at a time, a search over titles and transcripts that
// follows the typing, and renaming and deleting a meeting.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { MeetingListItem, TranscriptSearchHit } from "../bridge/meetings_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { ConfirmDialog } from "./confirm_dialog";
import { ImportLink } from "./import_link";
import { formatDate, formatLength } from "./format";
import { containsAllWords, foldText, Highlighted, queryWords } from "./highlight";
import { useTranscriptSearch } from "./transcript_search";
import { ImportFile } from "./import_file";
import { RecordingsNotInLibrary } from "./recordings_not_in_library";

export const PAGE_SIZE = 20;

export function detailsHref(id: string): string {
  return "/meeting-details.html?id=" + encodeURIComponent(id);
}

function MeetingFacts({ meeting }: { meeting: MeetingListItem }) {
  const length = formatLength(meeting.duration_seconds);
  const facts = [formatDate(meeting.created_at)];
  if (length) facts.push(length);
  if (meeting.speaker_count > 0) facts.push(meeting.speaker_count === 1 ? "1 speaker" : meeting.speaker_count + " speakers");
  if (meeting.has_summary) facts.push("summary");
  return (
    <>
      <span class="facts">{facts.join(" · ")}</span>
      {meeting.has_transcript === false && <span class="badge">Not transcribed</span>}
    </>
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

function MeetingRow(props: {
  meeting: MeetingListItem;
  query: string;
  renaming: boolean;
  busy: boolean;
  onRename: () => void;
  onSaveTitle: (title: string) => void;
  onCancelRename: () => void;
  onDelete: () => void;
}) {
  const { meeting, query, renaming, busy } = props;
  // Back from renaming, the focus returns to the button that began it.
  const renameButton = useRef<HTMLButtonElement>(null);
  const wasRenaming = useRef(renaming);
  useEffect(() => {
    if (wasRenaming.current && !renaming) renameButton.current?.focus();
    wasRenaming.current = renaming;
  }, [renaming]);
  return (
    <li class="meeting">
      {renaming ? (
        <RenameForm meeting={meeting} busy={busy} onSave={props.onSaveTitle} onCancel={props.onCancelRename} />
      ) : (
        <a class="title" href={detailsHref(meeting.id)}>
          <Highlighted text={meeting.title} query={query} />
        </a>
      )}
      <MeetingFacts meeting={meeting} />
      {!renaming && (
        <div class="row-actions">
          <button type="button" class="quiet" ref={renameButton} aria-label={"Rename " + meeting.title} onClick={props.onRename}>
            Rename
          </button>
          <button type="button" class="quiet danger" aria-label={"Delete " + meeting.title} onClick={props.onDelete}>
            Delete
          </button>
        </div>
      )}
    </li>
  );
}

function Pager({ page, pages, onPage }: { page: number; pages: number; onPage: (page: number) => void }) {
  if (pages <= 1) return null;
  return (
    <nav class="pager" aria-label="Meeting pages">
      <button type="button" onClick={() => onPage(page - 1)} disabled={page <= 1}>
        Previous page
      </button>
      <span>
        Page {page} of {pages}
      </span>
      <button type="button" onClick={() => onPage(page + 1)} disabled={page >= pages}>
        Next page
      </button>
    </nav>
  );
}

function TranscriptHits({ hits, query }: { hits: TranscriptSearchHit[]; query: string }) {
  return (
    <ul class="hits" aria-label="Transcript matches">
      {hits.map((hit, i) => (
        <li key={hit.id + "/" + i}>
          <a href={detailsHref(hit.id)}>{hit.title}</a>
          <span class="facts">{hit.timestamp}</span>
          <p class="snippet">
            <Highlighted text={hit.matchContext} query={query} />
          </p>
        </li>
      ))}
    </ul>
  );
}

export function MeetingsPage({ events }: { events: EventStream }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [meetings, setMeetings] = useState<MeetingListItem[] | null>(null);
  const [query, setQuery] = useState("");
  const [page, setPage] = useState(1);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<MeetingListItem | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const search = useTranscriptSearch(query);
  const searchBox = useRef<HTMLInputElement>(null);
  // A deleted meeting's row and button are gone: once its dialog has closed, the focus goes to
  // the top of the list.
  const refocus = useRef(false);
  useEffect(() => {
    if (deleting || !refocus.current) return;
    refocus.current = false;
    searchBox.current?.focus();
  }, [deleting]);

  const load = useCallback(async () => {
    try {
      setMeetings(await invoke("api_get_meetings"));
    } catch (error) {
      setMeetings((m) => m ?? []);
      setNotice({ kind: "error", text: "Could not list the meetings: " + messageOf(error) });
    }
  }, []);

  useEffect(() => {
    const offs = [
      events.onConnection(setConnection),
      events.onConnected((again) => {
        if (again) void load();
      }),
    ];
    setConnection(events.state);
    void load();
    return () => offs.forEach((off) => off());
  }, [events, load]);

  // Folded once per list, so that narrowing by title stays quick while the user types.
  const foldedTitles = useMemo(() => meetings?.map((m) => foldText(m.title)) ?? [], [meetings]);
  const words = useMemo(() => queryWords(query), [query]);
  const shown = useMemo(() => {
    if (!meetings || words.length === 0) return meetings ?? [];
    return meetings.filter((_, i) => containsAllWords(foldedTitles[i] ?? "", words));
  }, [meetings, foldedTitles, words]);
  const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  const current = Math.min(page, pages);
  const rows = shown.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);

  const saveTitle = async (meeting: MeetingListItem, title: string) => {
    const trimmed = title.trim();
    if (trimmed === "") {
      setNotice({ kind: "error", text: "A meeting needs a title; the old one is kept." });
      return;
    }
    setBusy(true);
    try {
      await invoke("api_save_meeting_title", { meetingId: meeting.id, title: trimmed });
      setMeetings((list) => list?.map((m) => (m.id === meeting.id ? { ...m, title: trimmed } : m)) ?? null);
      setRenaming(null);
      setNotice({ kind: "info", text: "Renamed \u201c" + meeting.title + "\u201d to \u201c" + trimmed + "\u201d." });
    } catch (error) {
      setNotice({ kind: "error", text: "Could not rename the meeting: " + messageOf(error) });
    } finally {
      setBusy(false);
    }
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    const meeting = deleting;
    setBusy(true);
    try {
      await invoke("api_delete_meeting", { meetingId: meeting.id });
      setMeetings((list) => list?.filter((m) => m.id !== meeting.id) ?? null);
      setNotice({ kind: "info", text: "Deleted \u201c" + meeting.title + "\u201d." });
      refocus.current = true;
    } catch (error) {
      setNotice({ kind: "error", text: "Could not delete the meeting: " + messageOf(error) });
    } finally {
      setBusy(false);
      setDeleting(null);
    }
  };

  const searching = query.trim() !== "";
  let searchState = "";
  if (searching) {
    if (search.error) searchState = "The transcript search failed.";
    else if (search.pending) searchState = "Searching the transcripts\u2026";
    else if (search.outcome?.hits.length === 0) searchState = "No transcript mentions \u201c" + query.trim() + "\u201d.";
    else if (search.outcome) {
      const n = search.outcome.hits.length;
      searchState = n === 1 ? "1 match in the transcripts." : n + " matches in the transcripts.";
    }
  }

  return (
    <>
      <PageHeader current="meetings" connection={connection} />
      <main>
        <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        <section class="card" aria-labelledby="meetings-heading">
          <h2 id="meetings-heading">Meetings</h2>
          <div class="field">
            <label for="meeting-search">Search meetings</label>
            <input
              ref={searchBox}
              id="meeting-search"
              type="search"
              autocomplete="off"
              placeholder="Words from a title or a transcript"
              value={query}
              onInput={(e) => {
                setQuery((e.currentTarget as HTMLInputElement).value);
                setPage(1);
              }}
            />
          </div>
          <p class="muted" role="status" aria-label="Meeting count">
            {meetings === null
              ? "Loading the meetings\u2026"
              : searching
                ? shown.length + (shown.length === 1 ? " title matches." : " titles match.")
                : meetings.length === 0
                  ? "No meetings yet. Record one on the Record page."
                  : meetings.length + (meetings.length === 1 ? " meeting." : " meetings.")}
          </p>
          {rows.length > 0 && (
            <ul class="meetings" aria-label="Meetings">
              {rows.map((m) => (
                <MeetingRow
                  key={m.id}
                  meeting={m}
                  query={query}
                  renaming={renaming === m.id}
                  busy={busy}
                  onRename={() => setRenaming(m.id)}
                  onSaveTitle={(title) => void saveTitle(m, title)}
                  onCancelRename={() => setRenaming(null)}
                  onDelete={() => setDeleting(m)}
                />
              ))}
            </ul>
          )}
          <Pager page={current} pages={pages} onPage={setPage} />
        </section>
        <RecordingsNotInLibrary events={events} onAdded={load} />
        <ImportFile events={events} onImported={load} />
        <ImportLink events={events} onImported={load} />
        {searching && (
          <section class="card" aria-labelledby="hits-heading">
            <h2 id="hits-heading">Found in transcripts</h2>
            <p class="muted" role="status" aria-label="Transcript search">
              {searchState}
            </p>
            {search.error && (
              <p class="inline-error" role="alert">
                {search.error}
              </p>
            )}
            {search.outcome && search.outcome.hits.length > 0 && (
              <TranscriptHits hits={search.outcome.hits} query={search.outcome.query} />
            )}
          </section>
        )}
      </main>
      {deleting && (
        <ConfirmDialog
          title="Delete this meeting?"
          confirm="Delete meeting"
          busy={busy}
          onConfirm={() => void confirmDelete()}
          onCancel={() => setDeleting(null)}
        >
          <p>
            {"\u201c" + deleting.title + "\u201d"} will be deleted with its transcript, notes, summary and action items.
            Its recording stays in its folder.
          </p>
        </ConfirmDialog>
      )}
    </>
  );
}
