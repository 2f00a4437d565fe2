// A long transcript in a scrolling list that renders only the part in view. Lines are grouped in
// blocks of a fixed count; the blocks near the view are rendered and measured, the others stand
// as two spacers of their measured (or estimated) height, so a three-hour meeting keeps a few
// hundred elements however far it is scrolled. Lines may only be appended: a full block never
// changes, and a new line touches only the last block, so the rows already shown are kept.
import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { formatElapsed } from "../ui/format";

export interface TranscriptLine {
  id: string;
  start: number | null;  // seconds into the recording
  stamp: string;         // the stored time stamp, shown when the start is unknown
  speaker: string | null;
  text: string;
}

export const BLOCK_LINES = 40;
// Rendered beyond each edge of the view, so a scroll shows rendered rows before the next update.
const OVERSCAN_PX = 800;
const FALLBACK_LINE_PX = 40;

type Seek = ((seconds: number) => void) | null;

const Row = memo(function Row(props: { line: TranscriptLine; position: number; total: number; onSeek: Seek }) {
  const { line, position, total, onSeek } = props;
  const time = line.start !== null ? formatElapsed(line.start) : line.stamp;
  return (
    <div role="listitem" class="segment" aria-posinset={position} aria-setsize={total}>
      {onSeek && line.start !== null ? (
        <button type="button" class="stamp" aria-label={"Play from " + time} onClick={() => onSeek(line.start ?? 0)}>
          {time}
        </button>
      ) : (
        <span class="stamp">{time}</span>
      )}
      <span class="speaker">{line.speaker ?? ""}</span>
      <span class="text">{line.text}</span>
    </div>
  );
});

interface BlockProps {
  index: number;
  lines: TranscriptLine[];
  total: number;
  onSeek: Seek;
}

function sameBlock(a: BlockProps, b: BlockProps): boolean {
  if (a.index !== b.index || a.total !== b.total || a.onSeek !== b.onSeek) return false;
  const from = a.index * BLOCK_LINES;
  const to = Math.min(from + BLOCK_LINES, Math.max(a.lines.length, b.lines.length));
  for (let i = from; i < to; i++) if (a.lines[i] !== b.lines[i]) return false;
  return true;
}

const Block = memo(function Block({ index, lines, total, onSeek }: BlockProps) {
  const from = index * BLOCK_LINES;
  const rows = [];
  for (let i = from; i < Math.min(from + BLOCK_LINES, lines.length); i++) {
    const line = lines[i];
    if (line) rows.push(<Row key={line.id} line={line} position={i + 1} total={total} onSeek={onSeek} />);
  }
  return (
    <div class="block" data-block={index}>
      {rows}
    </div>
  );
}, sameBlock);

export function VirtualTranscript(props: { lines: TranscriptLine[]; total: number; onSeek: Seek; label: string }) {
  const { lines, total, onSeek, label } = props;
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

  // Measures the rendered blocks; a changed height moves the spacers and may change the range.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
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
      remeasured((n) => n + 1);
      update();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [update]);

  const first = Math.min(range[0], Math.max(0, blockCount - 1));
  const last = Math.min(range[1], blockCount - 1);
  const height = heightOf(lines.length);
  let before = 0;
  for (let b = 0; b < first; b++) before += height(b);
  let after = 0;
  for (let b = last + 1; b < blockCount; b++) after += height(b);
  const shown = [];
  for (let b = first; b <= last; b++) shown.push(<Block key={b} index={b} lines={lines} total={total} onSeek={onSeek} />);

  return (
    <div ref={list} class="transcript-scroll" role="list" aria-label={label} tabIndex={0} onScroll={onScroll}>
      <div class="spacer" aria-hidden="true" style={{ height: before + "px" }} />
      {shown}
      <div class="spacer" aria-hidden="true" style={{ height: after + "px" }} />
    </div>
  );
}
