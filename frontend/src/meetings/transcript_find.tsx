// The transcript with a find box over it: the lines holding the words typed are marked and
// counted, Enter or "Next" goes to the next one (Shift+Enter or "Previous" back), and the line
// found stands out in the view. A meeting opened from a search hit ("?at=<seconds>&find=<words>")
// opens at that line: marked, focused so that Enter plays it, and the player set to start there.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { containsAllWords, foldText, queryWords } from "./highlight";
import type { LineEditing } from "./line_editor";
import { type Reveal, type TranscriptLine, VirtualTranscript } from "./virtual_transcript";

type Seek = ((seconds: number) => void) | null;

// Where the address asks the meeting to open: the start of a line and the words searched for.
export interface OpenAt {
  at: number | null;
  find: string;
}

export function openAtFromAddress(search: string = location.search): OpenAt {
  const params = new URLSearchParams(search);
  const at = Number(params.get("at") ?? "NaN");
  return { at: params.has("at") && Number.isFinite(at) && at >= 0 ? at : null, find: params.get("find") ?? "" };
}

// The link that opens a meeting at a line (its start in seconds), with the words to find.
export function lineHref(meetingId: string, at: number | null | undefined, find: string): string {
  let href = "/meeting-details.html?id=" + encodeURIComponent(meetingId);
  if (at !== null && at !== undefined && Number.isFinite(at) && at >= 0) href += "&at=" + String(at);
  if (find.trim() !== "") href += "&find=" + encodeURIComponent(find.trim());
  return href;
}

// The line a start in seconds names: the one starting there, else (once all are read) the last
// one starting before it; -1 while it may still come.
function lineAt(lines: TranscriptLine[], at: number, complete: boolean): number {
  const exact = lines.findIndex((l) => l.start === at);
  if (exact >= 0 || !complete) return exact;
  let best = -1;
  lines.forEach((l, i) => {
    if (l.start !== null && l.start <= at && (best < 0 || l.start >= (lines[best]?.start ?? 0))) best = i;
  });
  return best;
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
  const [opened, setOpened] = useState(opening.at === null);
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
    if (opened || opening.at === null || !shown) return;
    const index = lineAt(lines, opening.at, complete);
    if (index < 0) {
      if (complete) setOpened(true);
      return;
    }
    setOpened(true);
    setCurrent(index);
    setReveal({ index, focus: true });
    // The transcript's pane comes into view where the page has put it.
    document.querySelector(".transcript-scroll")?.scrollIntoView({ block: "nearest" });
  }, [lines, complete, opened, opening.at, shown]);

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
