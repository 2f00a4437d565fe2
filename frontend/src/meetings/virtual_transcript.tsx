// A long transcript in a scrolling list that renders only the part in view. Lines are grouped in
// blocks of a fixed count; the blocks near the view are rendered and measured, the others stand
// as two spacers of their measured (or estimated) height, so a three-hour meeting keeps a few
// hundred elements however far it is scrolled. Lines may only be appended: a full block never
// changes, and a new line touches only the last block, so the rows already shown are kept.
// The list is one stop of the Tab key: the arrow keys, Page Up/Down, Home and End move the focus
// from line to line (rendering the lines it reaches), Enter or Space plays from the focused line.
// The words of `find` are marked in every line, the `current` line stands out, and `reveal` brings
// a line into the middle of the view (and the focus to it, when asked), rendering it first.
// With `editing`, a line is corrected in place: E, F2, a double click or the "Edit" button that
// the focused line shows opens it.
import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { formatElapsed } from "../ui/format";
import { Highlighted } from "./highlight";
import { draftOf, type LineDraft, LineEditor, type LineEditing, unchanged } from "./line_editor";

export interface TranscriptLine {
  id: string;
  start: number | null;  // seconds into the recording
  end: number | null;
  stamp: string;         // the stored time stamp, shown when the start is unknown
  speaker: string | null;
  text: string;
}

export const BLOCK_LINES = 40;
// Rendered beyond each edge of the view, so a scroll shows rendered rows before the next update.
const OVERSCAN_PX = 800;
const FALLBACK_LINE_PX = 40;

type Seek = ((seconds: number) => void) | null;

// A line to bring into view; a new object each time, so the same line can be asked for again.
export interface Reveal {
  index: number;
  focus: boolean;
}

// The row's part in correcting lines: its open draft, if any, and the editor's calls.
interface RowEdit {
  speakers: string[];
  draft: LineDraft | null;
  // The focused line offers its "Edit" button.
  offered: boolean;
  start: (id: string) => void;
  change: (draft: LineDraft) => void;
  save: (viaKey: boolean) => void;
  cancel: () => void;
}

const Row = memo(function Row(props: {
  line: TranscriptLine;
  position: number;
  total: number;
  onSeek: Seek;
  find: string;
  current: boolean;
  edit: RowEdit | null;
}) {
  const { line, position, total, onSeek, find, current, edit } = props;
  const time = line.start !== null ? formatElapsed(line.start) : line.stamp;
  const draft = edit?.draft ?? null;
  if (edit && draft) {
    return (
      <div
        role="listitem"
        class="segment editing"
        tabIndex={-1}
        data-index={position - 1}
        aria-posinset={position}
        aria-setsize={total}
      >
        <span class="stamp">{time}</span>
        <LineEditor draft={draft} time={time} speakers={edit.speakers} onChange={edit.change} onSave={edit.save} onCancel={edit.cancel} />
      </div>
    );
  }
  return (
    <div
      role="listitem"
      class={current ? "segment current" : "segment"}
      aria-current={current ? "true" : undefined}
      tabIndex={-1}
      data-index={position - 1}
      aria-posinset={position}
      aria-setsize={total}
    >
      {onSeek && line.start !== null ? (
        <button type="button" class="stamp" tabIndex={-1} aria-label={"Play from " + time} onClick={() => onSeek(line.start ?? 0)}>
          {time}
        </button>
      ) : (
        <span class="stamp">{time}</span>
      )}
      <span class="speaker">{line.speaker ?? ""}</span>
      <span class="text" onDblClick={edit ? () => edit.start(line.id) : undefined}>
        {find ? <Highlighted text={line.text} query={find} /> : line.text}
        {edit?.offered && (
          // Its word is drawn by the style sheet, so that the line's text stays the line's words.
          <button type="button" class="quiet edit-line" tabIndex={-1} aria-label={"Edit the line at " + time} onClick={() => edit.start(line.id)} />
        )}
      </span>
    </div>
  );
});

interface BlockProps {
  index: number;
  lines: TranscriptLine[];
  total: number;
  onSeek: Seek;
  find: string;
  current: number | null;
  // The calls of the open line, of the focused one and of every other line, with where the two are.
  edit: { open: RowEdit; offered: RowEdit; idle: RowEdit; openAt: number; offeredAt: number } | null;
}

const inBlock = (index: number, line: number | null) => line !== null && Math.floor(line / BLOCK_LINES) === index;

function sameBlock(a: BlockProps, b: BlockProps): boolean {
  if (a.index !== b.index || a.total !== b.total || a.onSeek !== b.onSeek || a.find !== b.find) return false;
  if ((inBlock(a.index, a.current) || inBlock(b.index, b.current)) && a.current !== b.current) return false;
  if (a.edit?.idle !== b.edit?.idle) return false;
  const touches = (at: (p: BlockProps) => number | undefined) => inBlock(a.index, at(a) ?? null) || inBlock(b.index, at(b) ?? null);
  if (touches((p) => p.edit?.openAt) && a.edit?.open !== b.edit?.open) return false;
  if (touches((p) => p.edit?.offeredAt) && a.edit?.offeredAt !== b.edit?.offeredAt) return false;
  const from = a.index * BLOCK_LINES;
  const to = Math.min(from + BLOCK_LINES, Math.max(a.lines.length, b.lines.length));
  for (let i = from; i < to; i++) if (a.lines[i] !== b.lines[i]) return false;
  return true;
}

const Block = memo(function Block({ index, lines, total, onSeek, find, current, edit }: BlockProps) {
  const from = index * BLOCK_LINES;
  const rows = [];
  for (let i = from; i < Math.min(from + BLOCK_LINES, lines.length); i++) {
    const line = lines[i];
    if (line)
      rows.push(
        <Row
          key={line.id}
          line={line}
          position={i + 1}
          total={total}
          onSeek={onSeek}
          find={find}
          current={current === i}
          edit={edit && (edit.openAt === i ? edit.open : edit.offeredAt === i ? edit.offered : edit.idle)}
        />,
      );
  }
  return (
    <div class="block" data-block={index}>
      {rows}
    </div>
  );
}, sameBlock);

export function VirtualTranscript(props: {
  lines: TranscriptLine[];
  total: number;
  onSeek: Seek;
  label: string;
  describedBy?: string | undefined;
  find?: string;
  current?: number | null;
  reveal?: Reveal | null;
  editing?: LineEditing | null;
}) {
  const { lines, total, onSeek, label, describedBy, find = "", current = null, reveal = null, editing = null } = props;
  const list = useRef<HTMLDivElement>(null);
  const heights = useRef<number[]>([]);
  const blockCount = Math.ceil(lines.length / BLOCK_LINES);
  const count = useRef(blockCount);
  count.current = blockCount;
  const lineCount = useRef(lines.length);
  lineCount.current = lines.length;
  const [range, setRange] = useState<[number, number]>([0, 1]);
  const [, remeasured] = useState(0);
  const frame = useRef(0);
  const [inside, setInside] = useState(false);
  const insideRef = useRef(false);
  // The line the focus goes to once it is rendered.
  const pending = useRef<number | null>(null);
  // The line to bring into the middle of the view once it is rendered, and whether to focus it.
  const revealing = useRef<Reveal | null>(null);
  const seekRef = useRef(onSeek);
  seekRef.current = onSeek;
  const linesRef = useRef(lines);
  linesRef.current = lines;
  // The line being corrected, kept here so that it outlives its row.
  const [draft, setDraft] = useState<LineDraft | null>(null);
  // The line that has the focus, which offers its "Edit" button.
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const editingRef = useRef(editing);
  editingRef.current = editing;
  const putDraft = useCallback((next: LineDraft | null) => {
    draftRef.current = next;
    setDraft(next);
  }, []);
  // After an edit the focus goes back to its line, when the edit had it.
  const focusAfter = useCallback((id: string) => {
    const index = linesRef.current.findIndex((l) => l.id === id);
    if (index >= 0) pending.current = index;
  }, []);

  // One line is open at a time; one with a refusal or a save under way stays open.
  const startEdit = useCallback(
    (id: string) => {
      const open = draftRef.current;
      if (open && open.id !== id && (open.saving || open.error !== null)) return;
      const index = linesRef.current.findIndex((l) => l.id === id);
      const line = linesRef.current[index];
      if (!line) return;
      putDraft(draftOf(line));
    },
    [putDraft],
  );
  const cancelEdit = useCallback(() => {
    const open = draftRef.current;
    if (!open || open.saving) return;
    putDraft(null);
    focusAfter(open.id);
  }, [putDraft, focusAfter]);
  const saveEdit = useCallback(
    async (viaKey: boolean) => {
      const open = draftRef.current;
      const editor = editingRef.current;
      if (!open || open.saving || !editor) return;
      const line = linesRef.current.find((l) => l.id === open.id);
      if (!line || unchanged(line, open.text, open.speaker)) {
        putDraft(null);
        if (viaKey) focusAfter(open.id);
        return;
      }
      putDraft({ ...open, saving: true, error: null });
      try {
        await editor.save(line, open.text, open.speaker);
        if (draftRef.current?.id === open.id) putDraft(null);
        if (viaKey) focusAfter(open.id);
      } catch (e) {
        const now = draftRef.current;
        if (now?.id === open.id) putDraft({ ...now, saving: false, error: e instanceof Error ? e.message : String(e) });
      }
    },
    [putDraft, focusAfter],
  );
  const changeEdit = useCallback((next: LineDraft) => {
    if (draftRef.current?.id === next.id) putDraft(next);
  }, [putDraft]);
  const speakers = editing?.speakers ?? null;
  const idleEdit = useMemo<RowEdit | null>(
    () =>
      speakers
        ? { speakers, draft: null, offered: false, start: startEdit, change: changeEdit, save: saveEdit, cancel: cancelEdit }
        : null,
    [speakers, startEdit, changeEdit, saveEdit, cancelEdit],
  );
  const openAt = draft ? lines.findIndex((l) => l.id === draft.id) : -1;
  const offeredAt = focusedId !== null ? lines.findIndex((l) => l.id === focusedId) : -1;
  const edit = useMemo(
    () => (idleEdit ? { idle: idleEdit, open: { ...idleEdit, draft }, offered: { ...idleEdit, offered: true }, openAt, offeredAt } : null),
    [idleEdit, draft, openAt, offeredAt],
  );

  // What a block not measured yet is taken to hold: its lines at the mean line height of the
  // measured blocks.
  const heightOf = useCallback((lineCount: number): ((block: number) => number) => {
    const known = heights.current;
    let sum = 0;
    let n = 0;
    for (const h of known) {
      if (h === undefined) continue;
      sum += h;
      n++;
    }
    const perLine = n > 0 ? sum / (n * BLOCK_LINES) : FALLBACK_LINE_PX;
    return (block) => known[block] ?? perLine * Math.min(BLOCK_LINES, lineCount - block * BLOCK_LINES);
  }, []);

  // The blocks that cover the view and the overscan around it.
  const update = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const top = el.scrollTop - OVERSCAN_PX;
    const bottom = el.scrollTop + el.clientHeight + OVERSCAN_PX;
    const height = heightOf(lineCount.current);
    let y = 0;
    let first = -1;
    let last = 0;
    for (let b = 0; b < count.current; b++) {
      const h = height(b);
      if (first < 0 && y + h > top) first = b;
      if (y >= bottom) break;
      last = b;
      y += h;
    }
    if (first < 0) first = Math.max(0, count.current - 1);
    // A line being kept in view stays rendered whatever the estimates say.
    const kept = revealing.current;
    if (kept) {
      const block = Math.min(Math.floor(kept.index / BLOCK_LINES), count.current - 1);
      if (block < first || block > last) {
        first = Math.max(0, block - 1);
        last = Math.min(count.current - 1, block + 1);
      }
    }
    setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
  }, [heightOf]);

  const onScroll = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      update();
    });
  }, [update]);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Appended lines may fill the view further.
  useEffect(update, [blockCount, update]);

  const focusRendered = (index: number): boolean => {
    const el = list.current;
    const row = el?.querySelector<HTMLElement>('[data-index="' + index + '"]');
    if (!el || !row) return false;
    row.focus({ preventScroll: true });
    // Only the list scrolls, not the page around it.
    const r = row.getBoundingClientRect();
    const l = el.getBoundingClientRect();
    if (r.top < l.top) el.scrollTop -= l.top - r.top;
    else if (r.bottom > l.bottom) el.scrollTop += Math.min(r.bottom - l.bottom, r.top - l.top);
    return true;
  };

  // Moves the focus to a line; one not rendered is scrolled to first, and focused once it is.
  const focusLine = (index: number) => {
    const el = list.current;
    if (!el) return;
    if (focusRendered(index)) return;
    pending.current = index;
    const height = heightOf(lineCount.current);
    const block = Math.floor(index / BLOCK_LINES);
    let y = 0;
    for (let b = 0; b < block; b++) y += height(b);
    el.scrollTop = y + ((index % BLOCK_LINES) * height(block)) / BLOCK_LINES;
    update();
  };

  // Scrolls the list (only the list) so that a rendered line sits in the middle of its view.
  const centreRendered = (index: number, focus: boolean): boolean => {
    const el = list.current;
    const row = el?.querySelector<HTMLElement>('[data-index="' + index + '"]');
    if (!el || !row) return false;
    const r = row.getBoundingClientRect();
    const l = el.getBoundingClientRect();
    el.scrollTop += r.top - l.top - Math.max(0, (el.clientHeight - r.height) / 2);
    if (focus) row.focus({ preventScroll: true });
    return true;
  };

  // A line asked for has its block and those beside it rendered, then is centred by its own
  // position; it is kept in the middle through measuring and reflows until the user scrolls or
  // moves.
  const bringIntoView = (asked: Reveal) => {
    if (!list.current || asked.index < 0 || asked.index >= lineCount.current) return;
    revealing.current = asked;
    if (centreRendered(asked.index, asked.focus)) {
      revealing.current = { index: asked.index, focus: false };
      return;
    }
    const block = Math.floor(asked.index / BLOCK_LINES);
    const wanted: [number, number] = [Math.max(0, block - 1), Math.min(count.current - 1, block + 1)];
    setRange((r) => (r[0] === wanted[0] && r[1] === wanted[1] ? r : wanted));
  };
  const bringRef = useRef(bringIntoView);
  bringRef.current = bringIntoView;
  const currentRef = useRef(current);
  currentRef.current = current;

  useEffect(() => {
    if (reveal) bringRef.current(reveal);
  }, [reveal]);

  // The user's own scrolling or moving ends the keeping of a line in view.
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const release = () => {
      revealing.current = null;
    };
    const events = ["wheel", "pointerdown", "touchstart", "keydown"] as const;
    for (const name of events) el.addEventListener(name, release, { passive: true });
    return () => {
      for (const name of events) el.removeEventListener(name, release);
    };
  }, []);

  // The first line whose row is at least partly in view.
  const firstInView = (): number => {
    const el = list.current;
    if (!el) return 0;
    const top = el.getBoundingClientRect().top;
    for (const row of el.querySelectorAll<HTMLElement>(".segment")) {
      if (row.getBoundingClientRect().bottom > top + 1) return Number(row.dataset.index);
    }
    return 0;
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const el = list.current;
    const n = lineCount.current;
    if (!el || n === 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    const target = e.target as HTMLElement;
    // A play button the mouse focused answers its keys itself, and so does a line being corrected.
    if (target.tagName === "BUTTON" || target.closest(".line-edit")) return;
    const at = target === el ? -1 : Number(target.closest<HTMLElement>(".segment")?.dataset.index ?? -1);
    if ((e.key === "e" || e.key === "E" || e.key === "F2") && !e.shiftKey && at >= 0 && editingRef.current) {
      const line = linesRef.current[at];
      if (!line) return;
      e.preventDefault();
      startEdit(line.id);
      return;
    }
    if (e.key === "Enter" || e.key === " ") {
      const line = at >= 0 ? linesRef.current[at] : undefined;
      const seek = seekRef.current;
      if (!line || line.start === null || !seek) return;
      e.preventDefault();
      seek(line.start);
      return;
    }
    const from = at >= 0 ? at : firstInView();
    const height = heightOf(n);
    let all = 0;
    for (let b = 0; b < count.current; b++) all += height(b);
    const perPage = Math.max(1, Math.floor((el.clientHeight * n) / Math.max(1, all)) - 1);
    let next: number;
    if (e.key === "ArrowDown") next = at >= 0 ? at + 1 : from;
    else if (e.key === "ArrowUp") next = at >= 0 ? at - 1 : from;
    else if (e.key === "PageDown") next = from + perPage;
    else if (e.key === "PageUp") next = from - perPage;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = n - 1;
    else return;
    e.preventDefault();
    focusLine(Math.max(0, Math.min(n - 1, next)));
  };

  // While a line has the focus the list itself is no stop of the Tab key, so Shift+Tab leaves it.
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const focusIn = (e: FocusEvent) => {
      insideRef.current = true;
      setInside(e.target !== el);
      const row = e.target instanceof HTMLElement ? e.target.closest<HTMLElement>(".segment") : null;
      setFocusedId(row ? linesRef.current[Number(row.dataset.index)]?.id ?? null : null);
    };
    const focusOut = (e: FocusEvent) => {
      if (e.relatedTarget instanceof Node && el.contains(e.relatedTarget)) return;
      insideRef.current = false;
      setInside(false);
      setFocusedId(null);
      // A line that loses the focus because it is no longer rendered hands it to the list.
      const line = e.target as HTMLElement;
      if (e.relatedTarget !== null || line === el) return;
      requestAnimationFrame(() => {
        const lost = document.activeElement === null || document.activeElement === document.body;
        if (!line.isConnected && lost && el.isConnected) el.focus({ preventScroll: true });
      });
    };
    el.addEventListener("focusin", focusIn);
    el.addEventListener("focusout", focusOut);
    return () => {
      el.removeEventListener("focusin", focusIn);
      el.removeEventListener("focusout", focusOut);
    };
  }, []);

  // Measures the rendered blocks; a changed height moves the spacers and may change the range.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (pending.current !== null && focusRendered(pending.current)) pending.current = null;
    // A focused line scrolled out of the rendered part leaves the focus with the list.
    if (insideRef.current && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
    let changed = false;
    for (const node of el.querySelectorAll<HTMLElement>(".block")) {
      const b = Number(node.dataset.block);
      const full = (b + 1) * BLOCK_LINES <= lines.length;
      const h = node.offsetHeight;
      // A block still filling up is measured again when it is full.
      if (!full) continue;
      if (Math.abs((heights.current[b] ?? -1) - h) > 0.5) {
        heights.current[b] = h;
        changed = true;
      }
    }
    const asked = revealing.current;
    if (asked) bringIntoView(asked);
    if (changed) {
      remeasured((n) => n + 1);
      update();
    }
  });

  // A new width reflows the lines: what was measured no longer holds.
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return update();
      width = el.clientWidth;
      heights.current = [];
      // The line being corrected, else the marked line, stays in view through the reflow.
      const open = draftRef.current;
      const kept = open ? linesRef.current.findIndex((l) => l.id === open.id) : currentRef.current;
      if (kept !== null && kept >= 0) revealing.current = { index: kept, focus: false };
      remeasured((n) => n + 1);
      update();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [update]);

  // The speaker column takes the longest name, up to a bound past which names wrap between words.
  const speakerWidth = useMemo(() => {
    let longest = 0;
    for (const l of lines) longest = Math.max(longest, l.speaker?.length ?? 0);
    return "min(" + (Math.max(longest, 4) + 1) + "ch, 11rem)";
  }, [lines]);

  const first = Math.min(range[0], Math.max(0, blockCount - 1));
  const last = Math.min(range[1], blockCount - 1);
  const height = heightOf(lines.length);
  let before = 0;
  for (let b = 0; b < first; b++) before += height(b);
  let after = 0;
  for (let b = last + 1; b < blockCount; b++) after += height(b);
  const shown = [];
  for (let b = first; b <= last; b++)
    shown.push(<Block key={b} index={b} lines={lines} total={total} onSeek={onSeek} find={find} current={current} edit={edit} />);

  return (
    <div
      ref={list}
      class="transcript-scroll"
      role="list"
      aria-label={label}
      aria-describedby={describedBy}
      tabIndex={inside ? -1 : 0}
      onScroll={onScroll}
      onKeyDown={onKeyDown}
      style={{ "--speaker-width": speakerWidth }}
    >
      <div class="spacer" aria-hidden="true" style={{ height: before + "px" }} />
      {shown}
      <div class="spacer" aria-hidden="true" style={{ height: after + "px" }} />
    </div>
  );
}
