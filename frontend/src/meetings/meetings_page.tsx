// The stored meetings: grouped by day, found by title and transcript in one list while the user
// types, renamed and deleted in place; importing a file or a link sits behind "Import".
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { ActionItemWithMeeting, MeetingListItem } from "../bridge/meetings_commands";
import "../bridge/import_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { ConfirmDialog } from "./confirm_dialog";
import { containsAllWords, foldText, queryWords } from "./highlight";
import { ImportFile } from "./import_file";
import { ImportLink } from "./import_link";
import { LIST_STEP, MeetingList, type RowHandlers } from "./meeting_list";
import { type MeetingListRead, startMeetingList } from "./meeting_list_reader";
import { OpenActionItems } from "./open_action_items";
import { RecordingsNotInLibrary } from "./recordings_not_in_library";
import { combineResults, SearchResults } from "./search_results";
import { useTranscriptSearch } from "./transcript_search";

// The back end answers at most this many transcript matches.
const MOST_HITS = 100;
const NO_HITS: never[] = [];

function countText(n: number): string {
  return n.toLocaleString() + (n === 1 ? " meeting" : " meetings");
}

// The search is kept in the address (and the place in its results for the tab's session), so
// that coming back from a hit finds both as they were.
const QUERY_PARAM = "q";
const PLACE_KEY = "meetings-search-place";

function queryFromAddress(): string {
  return new URLSearchParams(location.search).get(QUERY_PARAM) ?? "";
}

function keepQueryInAddress(query: string) {
  const url = new URL(location.href);
  if (query.trim() === "") url.searchParams.delete(QUERY_PARAM);
  else url.searchParams.set(QUERY_PARAM, query);
  if (url.href !== location.href) history.replaceState(history.state, "", url.href);
}

function keptPlace(query: string): number | null {
  try {
    const kept = JSON.parse(sessionStorage.getItem(PLACE_KEY) ?? "null") as { query?: string; y?: number } | null;
    return kept && kept.query === query && typeof kept.y === "number" ? kept.y : null;
  } catch {
    return null;
  }
}

// Longest the page waits for the open action items before it draws the list without them.
const ITEMS_WAIT_MS = 1500;

// `firstList`, the list's read begun before the page was first drawn, is the first one shown;
// `firstItems`, the open action items' read begun with it, is drawn in the same pass.
export function MeetingsPage({ events, firstList, firstItems }: {
  events: EventStream;
  firstList?: MeetingListRead;
  firstItems?: Promise<ActionItemWithMeeting[] | null>;
}) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [meetings, setMeetings] = useState<MeetingListItem[] | null>(null);
  // The list's first rows, drawn while the rest of the list is still coming.
  const [firstRows, setFirstRows] = useState<MeetingListItem[] | null>(null);
  const [query, setQuery] = useState(queryFromAddress);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<MeetingListItem | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [importing, setImporting] = useState(false);
  // The items read ahead: undefined while they are on their way (and the list waits for them).
  const [items, setItems] = useState<ActionItemWithMeeting[] | null | undefined>(firstItems ? undefined : null);
  useEffect(() => {
    if (!firstItems) return;
    let gone = false;
    const timer = setTimeout(() => setItems((i) => (i === undefined ? null : i)), ITEMS_WAIT_MS);
    void firstItems.then((read) => { if (!gone) setItems(read); });
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [firstItems]);
  // An import is running: its panel stays open, whatever else the page shows.
  const underWay = useRef(false);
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

  const asked = useRef(firstList);
  const showImport = useCallback(() => {
    underWay.current = true;
    setImporting(true);
  }, []);
  const load = useCallback(async () => {
    const list = asked.current ?? startMeetingList(LIST_STEP);
    asked.current = undefined;
    void list.first.then((rows) => rows && setFirstRows(rows));
    try {
      setMeetings(await list.whole);
    } catch (error) {
      setMeetings((m) => m ?? []);
      setNotice({ kind: "error", text: "Could not list the meetings: " + messageOf(error) });
    }
  }, []);

  // Before the first frame is painted, so that rows already in are drawn without waiting for it.
  useLayoutEffect(() => {
    const offs = [
      events.onConnection(setConnection),
      events.onConnected((again) => {
        if (again) void load();
      }),
      // An import under way shows its progress, wherever it was started.
      events.on("import-progress", () => {
        underWay.current = true;
        setImporting(true);
      }),
      events.on("import-complete", () => { underWay.current = false; }),
      events.on("import-error", () => { underWay.current = false; }),
    ];
    setConnection(events.state);
    void load();
    return () => offs.forEach((off) => off());
  }, [events, load]);

  // Folded once per list, so that narrowing by title stays quick while the user types.
  const foldedTitles = useMemo(() => meetings?.map((m) => foldText(m.title)) ?? [], [meetings]);
  const byId = useMemo(() => new Map((meetings ?? []).map((m) => [m.id, m])), [meetings]);
  const words = useMemo(() => queryWords(query), [query]);
  const searching = query.trim() !== "";
  const byTitle = useMemo(() => {
    if (!meetings || words.length === 0) return [];
    return meetings.filter((_, i) => containsAllWords(foldedTitles[i] ?? "", words));
  }, [meetings, foldedTitles, words]);
  const hits = search.outcome?.hits ?? NO_HITS;
  const results = useMemo(() => combineResults(byTitle, hits, byId), [byTitle, hits, byId]);

  useEffect(() => keepQueryInAddress(query), [query]);
  // The place left for a hit is taken back once the same search's results are drawn again.
  const placeFor = useRef<string | null>(searching ? query : null);
  useEffect(() => {
    if (placeFor.current === null) return;
    if (placeFor.current !== query) {
      placeFor.current = null;
      return;
    }
    if (search.pending || meetings === null) return;
    placeFor.current = null;
    const y = keptPlace(query);
    if (y !== null) window.scrollTo(0, y);
  }, [query, search.pending, meetings]);
  useEffect(() => {
    const keep = () => {
      if (query.trim() === "") sessionStorage.removeItem(PLACE_KEY);
      else sessionStorage.setItem(PLACE_KEY, JSON.stringify({ query, y: window.scrollY }));
    };
    window.addEventListener("pagehide", keep);
    return () => window.removeEventListener("pagehide", keep);
  }, [query]);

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

  const handlers: RowHandlers = {
    renaming,
    busy,
    onRename: (m) => setRenaming(m.id),
    onSaveTitle: (m, title) => void saveTitle(m, title),
    onCancelRename: () => setRenaming(null),
    onDelete: (m) => setDeleting(m),
  };

  let state: string;
  if (meetings === null) state = "Loading the meetings\u2026";
  else if (!searching) state = meetings.length === 0 ? "No meetings yet. Record one on the Record page, or import a recording." : countText(meetings.length) + ".";
  else {
    const pending = search.pending ? " Searching the transcripts\u2026" : "";
    if (results.length === 0 && search.pending) state = "Searching\u2026";
    else if (results.length === 0) state = "Nothing matches \u201c" + query.trim() + "\u201d.";
    else if (!search.pending && hits.length >= MOST_HITS) {
      // The lines are the best ones only: how many meetings hold the words is not known.
      const from = new Set(hits.map((h) => h.id)).size;
      const lines = "the " + MOST_HITS + " best lines, from " + countText(from) + "; add words to narrow it.";
      state = byTitle.length > 0 ? countText(byTitle.length) + " by title, and " + lines : "The" + lines.slice(3);
    } else state = countText(results.length) + " match \u201c" + query.trim() + "\u201d." + pending;
  }

  return (
    <>
      {/* Past the header and the action items, straight to the search of the list. */}
      <a
        class="skip-link"
        href="#meetings-heading"
        onClick={(e) => {
          e.preventDefault();
          searchBox.current?.focus();
        }}
      >
        Skip to meetings
      </a>
      <PageHeader current="meetings" connection={connection} events={events} />
      <main>
        <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        {items !== undefined && (
          <>
          <OpenActionItems refresh={meetings} first={firstItems ? items : undefined} />
          <section class="card meetings-card" aria-labelledby="meetings-heading">
            <div class="card-head">
              <h2 id="meetings-heading">Meetings</h2>
              <div class="search-field">
                <label for="meeting-search" class="visually-hidden">
                  Search meetings
                </label>
                <input
                  ref={searchBox}
                  id="meeting-search"
                  type="search"
                  autocomplete="off"
                  placeholder="Search titles and what was said"
                  value={query}
                  onInput={(e) => {
                    const typed = (e.currentTarget as HTMLInputElement).value;
                    setQuery(typed);
                    // A search folds the import away (an import running stays in sight), so that
                    // its results begin right below the search field.
                    if (typed.trim() !== "" && !underWay.current) setImporting(false);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Escape") setQuery("");
                  }}
                />
              </div>
              <button
                type="button"
                aria-expanded={importing}
                aria-controls="import-panel"
                class="primary import-toggle"
                onClick={() => setImporting((open) => !open)}
              >
                Import
              </button>
            </div>
            <div id="import-panel" class="import-panel" hidden={!importing}>
              <ImportFile events={events} onImported={load} onUnderWay={showImport} />
              <ImportLink events={events} onImported={load} />
            </div>
            <p class="muted" role="status" aria-label="Meeting count">
              {state}
            </p>
            {searching && search.error && (
              <p class="inline-error" role="alert">
                {"The transcript search failed: " + search.error}
              </p>
            )}
            {searching ? (
              results.length > 0 && <SearchResults results={results} query={query} transcriptQuery={search.outcome?.query ?? query} />
            ) : (
              (meetings ? (
                meetings.length > 0 && <MeetingList meetings={meetings} handlers={handlers} />
              ) : (
                // Until the whole list is in, its first rows are shown without their actions.
                firstRows && <MeetingList meetings={firstRows} handlers={{ ...handlers, busy: true }} />
              ))
            )}
          </section>
          </>
        )}
        <RecordingsNotInLibrary events={events} onAdded={load} />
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
