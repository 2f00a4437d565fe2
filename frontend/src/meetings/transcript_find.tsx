// The transcript with a find box over it: the lines holding the words typed are marked and
// counted, Enter or "Next" goes to the next one (Shift+Enter or "Previous" back), and the line
// found stands out in the view. A meeting opened from a search hit
// ("?stamp=<time stamp>&excerpt=<excerpt>&find=<words>") opens at that line: marked, focused so
// that Enter plays it, and the player set to start there.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { containsAllWords, foldText, queryWords } from "./highlight";
import type { LineEditing } from "./line_editor";
import { type Reveal, type TranscriptLine, VirtualTranscript } from "./virtual_transcript";

type Seek = ((seconds: number) => void) | null;

// Where the address asks the meeting to open: the line of a search hit, named by its stored time
// stamp and the excerpt the search showed, and the words searched for.
export interface OpenAt {
  stamp: string | null;
  excerpt: string;
  find: string;
}

export function openAtFromAddress(search: string = location.search): OpenAt {
  const params = new URLSearchParams(search);
  return { stamp: params.get("stamp"), excerpt: params.get("excerpt") ?? "", find: params.get("find") ?? "" };
}

// A search hit's line: its time stamp and excerpt.
export interface HitPlace {
  timestamp: string;
  matchContext: string;
}

// The link that opens a meeting at a hit's line, with the words to find.
export function lineHref(meetingId: string, place: HitPlace | null, find: string): string {
  let href = "/meeting-details.html?id=" + encodeURIComponent(meetingId);
  if (place !== null) href += "&stamp=" + encodeURIComponent(place.timestamp) + "&excerpt=" + encodeURIComponent(place.matchContext);
  if (find.trim() !== "") href += "&find=" + encodeURIComponent(find.trim());
  return href;
}

// The pieces of an excerpt that the line's text holds as they are: an excerpt is cut from the
// text, with "…" or "..." where it was cut.
function excerptPieces(excerpt: string): string[] {
  return excerpt.split(/\u2026|\.\.\./).map((p) => p.trim()).filter((p) => p !== "");
}

// The line a hit names: of the lines with its time stamp, the first that holds its excerpt, else
// (once all are read) the first holding the words, else the first; -1 while it may still come.
function lineAt(lines: TranscriptLine[], opening: OpenAt, complete: boolean): number {
  const pieces = excerptPieces(opening.excerpt);
  const stamped = (l: TranscriptLine) => l.stamp === opening.stamp;
  const exact = lines.findIndex((l) => stamped(l) && pieces.every((p) => l.text.includes(p)));
  if (exact >= 0 || !complete) return exact;
  const words = queryWords(opening.find);
  const holding = lines.findIndex((l) => stamped(l) && words.length > 0 && containsAllWords(foldText(l.text), words));
  return holding >= 0 ? holding : lines.findIndex(stamped);
}

function countText(found: number, at: number | null): string {
  if (found === 0) return "No line holds these words.";
  const of = found === 1 ? "1 line" : found.toLocaleString() + " lines";
  if (at !== null) return (at + 1).toLocaleString() + " of " + of;
  return of + (found === 1 ? " holds these words." : " hold these words.");
}

export function FindableTranscript(props: {
  lines: TranscriptLine[];
  total: number;
  complete: boolean;
  onSeek: Seek;
  // Sets where the player starts, without playing.
  onCue: Seek;
  label: string;
  describedBy?: string | undefined;
  // Put between the find box and the list, such as a link past the list.
  children?: ComponentChildren;
  editing?: LineEditing | null;
  // The list can be seen (the page may hold itself out of sight for its first reads): a line
  // cannot take the focus before.
  shown?: boolean;
}) {
  const { lines, total, complete, onSeek, onCue, label, describedBy, children, editing = null, shown = true } = props;
  const [opening] = useState(openAtFromAddress);
  const [query, setQuery] = useState(opening.find);
  const [current, setCurrent] = useState<number | null>(null);
  const [reveal, setReveal] = useState<Reveal | null>(null);
  const [opened, setOpened] = useState(opening.stamp === null);
  const box = useRef<HTMLInputElement>(null);
  const find = queryWords(query).length > 0 ? query : "";

  // The lines that hold every word, in transcript order; the texts are folded once per read.
  const folded = useMemo(() => lines.map((l) => foldText(l.text)), [lines]);
  const matches = useMemo(() => {
    const words = queryWords(find);
    const found: number[] = [];
    if (words.length === 0) return found;
    folded.forEach((text, i) => {
      if (containsAllWords(text, words)) found.push(i);
    });
    return found;
  }, [folded, find]);
  const position = current === null ? -1 : matches.indexOf(current);

  // The line the address names, once it has been read.
  useEffect(() => {
    if (opened || opening.stamp === null || !shown) return;
    const index = lineAt(lines, opening, complete);
    if (index < 0) {
      if (complete) setOpened(true);
      return;
    }
    setOpened(true);
    setCurrent(index);
    setReveal({ index, focus: true });
    // The transcript's pane comes into view where the page has put it.
    document.querySelector(".transcript-scroll")?.scrollIntoView({ block: "nearest" });
  }, [lines, complete, opened, opening, shown]);

  // Whenever a current line and a player are both there, the player is set to start at it.
  const cueLine = current !== null ? lines[current]?.start ?? null : null;
  const cued = useRef<number | null>(null);
  useEffect(() => {
    if (!onCue || cueLine === null || cued.current === cueLine) return;
    cued.current = cueLine;
    onCue(cueLine);
  }, [onCue, cueLine]);

  const go = (step: 1 | -1) => {
    if (matches.length === 0) return;
    let next: number;
    if (position >= 0) next = (position + step + matches.length) % matches.length;
    else if (step > 0) next = Math.max(0, matches.findIndex((m) => m > (current ?? -1)));
    else {
      const before = matches.filter((m) => m < (current ?? lines.length)).length - 1;
      next = before >= 0 ? before : matches.length - 1;
    }
    const index = matches[next] ?? 0;
    setCurrent(index);
    setReveal({ index, focus: false });
  };

  const status = find === "" ? "" : countText(matches.length, position >= 0 ? position : null) + (complete ? "" : " Still reading\u2026");

  return (
    <>
      <div class="transcript-find" role="search" aria-label="Find in the transcript">
        <label for="transcript-find" class="visually-hidden">
          Find in transcript
        </label>
        <input
          ref={box}
          id="transcript-find"
          type="search"
          autocomplete="off"
          placeholder="Find in transcript"
          value={query}
          onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              go(e.shiftKey ? -1 : 1);
            } else if (e.key === "Escape" && query !== "") {
              e.preventDefault();
              setQuery("");
            }
          }}
        />
        <button type="button" class="quiet" aria-label="Previous match" disabled={matches.length === 0} onClick={() => go(-1)}>
          Previous
        </button>
        <button type="button" class="quiet" aria-label="Next match" disabled={matches.length === 0} onClick={() => go(1)}>
          Next
        </button>
        <span class="muted find-count" role="status" aria-label="Matches in the transcript">
          {status}
        </span>
      </div>
      {children}
      <VirtualTranscript
        lines={lines}
        total={total}
        onSeek={onSeek}
        label={label}
        describedBy={describedBy}
        find={find}
        current={current}
        reveal={reveal}
        editing={editing}
      />
    </>
  );
}
