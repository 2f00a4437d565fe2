// Marks where the words of a search occur in a text, the way the transcript index finds them: a
// word matches the start of a word in the text (so "bud" marks all of "budget"), without regard to
// case or accents. A word found nowhere at a word start is looked for anywhere, as the literal
// search does. The text is shown as text; the marks are elements, never parsed HTML.
export type Range = [start: number, end: number];

const WORD_CHAR = /[\p{L}\p{N}]/u;

interface Folded {
  text: string;
  at: number[];  // for each folded UTF-16 unit, where its character starts in the original
}

const ASCII = /^[\x00-\x7f]*$/;

function fold(text: string): Folded {
  if (ASCII.test(text)) {
    const at = Array.from({ length: text.length + 1 }, (_, i) => i);
    return { text: text.toLowerCase(), at };
  }
  let out = "";
  const at: number[] = [];
  for (let i = 0; i < text.length; ) {
    const ch = String.fromCodePoint(text.codePointAt(i) ?? 0);
    const folded = ch.normalize("NFD").replace(/\p{M}+/gu, "").toLowerCase();
    for (let k = 0; k < folded.length; k++) at.push(i);
    out += folded;
    i += ch.length;
  }
  at.push(text.length);
  return { text: out, at };
}

// The text as searches compare it: lower case, without accents.
export function foldText(text: string): string {
  if (ASCII.test(text)) return text.toLowerCase();
  return text.normalize("NFD").replace(/\p{M}+/gu, "").toLowerCase();
}

// The search's words, folded, without the punctuation the index does not keep at their ends.
export function queryWords(query: string): string[] {
  return query
    .split(/\s+/u)
    .map((w) => foldText(w).replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, ""))
    .filter((w) => w !== "");
}

function wordEnd(text: string, from: number): number {
  let end = from;
  while (end < text.length && WORD_CHAR.test(text[end] ?? "")) end++;
  return end;
}

export function matchRanges(text: string, query: string): Range[] {
  const words = queryWords(query);
  if (words.length === 0 || text === "") return [];
  const folded = fold(text);
  const found: Range[] = [];
  for (const word of words) {
    const atStarts: Range[] = [];
    const anywhere: Range[] = [];
    for (let i = folded.text.indexOf(word); i >= 0; i = folded.text.indexOf(word, i + 1)) {
      const starts = i === 0 || !WORD_CHAR.test(folded.text[i - 1] ?? "");
      if (starts) atStarts.push([i, Math.max(i + word.length, wordEnd(folded.text, i))]);
      else anywhere.push([i, i + word.length]);
    }
    found.push(...(atStarts.length > 0 ? atStarts : anywhere));
  }
  found.sort((a, b) => a[0] - b[0]);
  const merged: Range[] = [];
  for (const [s, e] of found) {
    const last = merged[merged.length - 1];
    if (last && s <= last[1]) last[1] = Math.max(last[1], e);
    else merged.push([s, e]);
  }
  return merged.map(([s, e]) => [folded.at[s] ?? 0, folded.at[e] ?? text.length]);
}

// Whether every word of the search occurs somewhere in a text given as foldText made it.
export function containsAllWords(folded: string, words: string[]): boolean {
  return words.every((w) => folded.includes(w));
}

export function Highlighted({ text, query }: { text: string; query: string }) {
  const ranges = matchRanges(text, query);
  if (ranges.length === 0) return <>{text}</>;
  const parts = [];
  let at = 0;
  for (const [s, e] of ranges) {
    if (s > at) parts.push(text.slice(at, s));
    parts.push(<mark key={s}>{text.slice(s, e)}</mark>);
    at = e;
  }
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}
