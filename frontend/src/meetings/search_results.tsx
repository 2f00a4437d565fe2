// What a search found, in one list: the meetings whose title holds the words, newest first, then
// those whose transcript does, best match first; each with the places in its transcript where the
// words were said, marked. Each place opens the meeting at its line.
import type { MeetingListItem, TranscriptSearchHit } from "../bridge/meetings_commands";
import { dayHeading, dayKey, formatDate, formatTimeOfDay } from "./format";
import { Highlighted } from "./highlight";
import { detailsHref, FirstLine, heldAt, meetingFacts, useGrowingLimit } from "./meeting_list";
import { lineHref } from "./transcript_find";

// Places shown under one meeting; the rest are counted.
const PLACES = 3;

export interface SearchResult {
  id: string;
  title: string;
  meeting: MeetingListItem | null;  // null for a meeting the list does not hold (yet)
  byTitle: boolean;
  hits: TranscriptSearchHit[];
}

export function combineResults(byTitle: MeetingListItem[], hits: TranscriptSearchHit[], all: Map<string, MeetingListItem>): SearchResult[] {
  const results: SearchResult[] = [];
  const index = new Map<string, SearchResult>();
  for (const meeting of byTitle) {
    const result = { id: meeting.id, title: meeting.title, meeting, byTitle: true, hits: [] };
    index.set(meeting.id, result);
    results.push(result);
  }
  for (const hit of hits) {
    let result = index.get(hit.id);
    if (!result) {
      const meeting = all.get(hit.id) ?? null;
      result = { id: hit.id, title: meeting?.title ?? hit.title, meeting, byTitle: false, hits: [] };
      index.set(hit.id, result);
      results.push(result);
    }
    result.hits.push(hit);
  }
  return results;
}

// The day and time a meeting was held, as the search list names it.
function whenHeld(meeting: MeetingListItem): string {
  const when = heldAt(meeting);
  const key = dayKey(when);
  if (!key) return formatDate(when);
  return dayHeading(key) + ", " + formatTimeOfDay(when);
}

function Places({ id, hits, query }: { id: string; hits: TranscriptSearchHit[]; query: string }) {
  // The places in the order the search ranked them.
  const shown = hits.slice(0, PLACES);
  const more = hits.length - shown.length;
  return (
    <ul class="places" aria-label="Places in the transcript">
      {shown.map((hit, i) => (
        <li key={i}>
          <a class="place" href={lineHref(id, hit, query)}>
            <span class="snippet">
              <Highlighted text={hit.matchContext} query={query} />
            </span>
          </a>
        </li>
      ))}
      {more > 0 && (
        <li class="muted">
          <a class="more-places" href={lineHref(id, null, query)}>
            {more === 1 ? "1 more place in this meeting" : more + " more places in this meeting"}
          </a>
        </li>
      )}
    </ul>
  );
}

export function SearchResults({ results, query, transcriptQuery }: { results: SearchResult[]; query: string; transcriptQuery: string }) {
  const { limit, end, more } = useGrowingLimit(results.length, query);
  const left = results.length - limit;
  return (
    <>
      <ul class="results" aria-label="Search results">
        {results.slice(0, limit).map((r) => (
          <li class="result" key={r.id}>
            <a class="title" href={detailsHref(r.id)}>
              <Highlighted text={r.title} query={query} />
            </a>
            {r.meeting && <span class="facts">{meetingFacts(r.meeting, whenHeld(r.meeting))}</span>}
            {r.hits.length > 0 ? (
              <Places id={r.id} hits={r.hits} query={transcriptQuery} />
            ) : (
              r.meeting && <FirstLine meeting={r.meeting} />
            )}
          </li>
        ))}
      </ul>
      {left > 0 && (
        <div class="list-end" ref={end}>
          <button type="button" onClick={more}>
            Show more results
          </button>
          <span class="muted">{left.toLocaleString() + (left === 1 ? " more meeting" : " more meetings")}</span>
        </div>
      )}
    </>
  );
}
