// How the meeting pages write times and lengths.
const DATE = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

// The stored time in the reader's own form, or the text as stored when it is not a time.
// The longest meeting title a person can type, as a web link's title is cut.
export const TITLE_MAX = 200;

export function formatDate(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : DATE.format(date);
}

// "45 s", "1 min 30 s" (to the second below ten minutes), "12 min", "1 h 5 min". Cut down to the
// whole second and minute, as the player and the transcript's times count: 29.6 s is "29 s" beside
// the player's "0:29".
export function formatLength(seconds: number | null): string | null {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 1) return null;
  const total = Math.floor(seconds);
  if (total < 60) return total + " s";
  if (total < 600) return Math.floor(total / 60) + " min" + (total % 60 === 0 ? "" : " " + (total % 60) + " s");
  const minutes = Math.floor(total / 60);
  if (minutes < 60) return minutes + " min";
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? h + " h" : h + " h " + m + " min";
}

const TIME = new Intl.DateTimeFormat(undefined, { timeStyle: "short" });
const WEEKDAY = new Intl.DateTimeFormat(undefined, { weekday: "long", day: "numeric", month: "long" });
const FULL_DAY = new Intl.DateTimeFormat(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric" });

// The stored time's local day as "YYYY-MM-DD", the key meetings are grouped by; null when the text
// is not a time.
export function dayKey(text: string): string | null {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return date.getFullYear() + "-" + String(date.getMonth() + 1).padStart(2, "0") + "-" + String(date.getDate()).padStart(2, "0");
}

// A day's heading: "Today", "Yesterday", the weekday and date within this year, with the year
// before it.
export function dayHeading(key: string, now: Date = new Date()): string {
  const [y, m, d] = key.split("-").map(Number);
  const day = new Date(y ?? 0, (m ?? 1) - 1, d ?? 1);
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const days = Math.round((today.getTime() - day.getTime()) / 86400000);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  return day.getFullYear() === now.getFullYear() ? WEEKDAY.format(day) : FULL_DAY.format(day);
}

// The stored time's local time of day ("09:30"), or the text as stored when it is not a time.
export function formatTimeOfDay(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : TIME.format(date);
}

const DUE_DAY = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const WEEKDAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];

// The order of day, month and year in the reader's own numeric dates: "dmy", "mdy" or "ymd".
const NUMERIC_ORDER = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric" })
  .formatToParts(new Date(2026, 11, 31))
  .filter((p) => p.type === "day" || p.type === "month" || p.type === "year")
  .map((p) => p.type[0])
  .join("");

function dayOf(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

function calendarDay(year: number, month: number, day: number): Date | null {
  if (year < 100) year += 2000;
  const date = new Date(year, month - 1, day);
  return date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day ? date : null;
}

// "31/12/2026", "12.31.26", "2026/12/31" in the reader's order of day and month; a date that reads
// only the other way ("31/12" where the month comes first) is taken that way.
function numericDate(text: string): Date | null {
  const parts = /^(\d{1,4})[/.-](\d{1,2})[/.-](\d{1,4})$/.exec(text);
  if (!parts) return null;
  const [a, b, c] = [Number(parts[1]), Number(parts[2]), Number(parts[3])];
  if (parts[1]!.length === 4) return calendarDay(a, b, c);
  if (parts[3]!.length === 3) return null;
  const dayFirst = calendarDay(c, b, a);
  const monthFirst = calendarDay(c, a, b);
  return NUMERIC_ORDER === "mdy" ? monthFirst ?? dayFirst : dayFirst ?? monthFirst;
}

// The day a due date names. Besides ISO days and times, what people and models write: "today",
// "tomorrow", "yesterday" and a weekday ("Friday", "fri": the first on or after) counted from the
// day the item was written, and numeric dates in the reader's order. Null for any other text.
export function dueDay(text: string, written: Date): Date | null {
  const t = text.trim();
  const iso = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
  if (iso) return calendarDay(Number(iso[1]), Number(iso[2]), Number(iso[3]));
  if (/^\d{4}-\d{2}-\d{2}T/.test(t)) {
    const at = new Date(t);
    return Number.isNaN(at.getTime()) ? null : dayOf(at);
  }
  const word = t.toLowerCase().replace(/\.$/, "");
  const base = dayOf(written);
  const shifted = (days: number) => new Date(base.getFullYear(), base.getMonth(), base.getDate() + days);
  if (word === "today") return base;
  if (word === "tomorrow") return shifted(1);
  if (word === "yesterday") return shifted(-1);
  const weekday = WEEKDAYS.findIndex((d) => word === d || (word.length >= 3 && d.startsWith(word)));
  if (weekday >= 0) return shifted((weekday - base.getDay() + 7) % 7);
  return numericDate(t);
}

// A stored due date as people read it: the day it names (see dueDay) in the reader's own form,
// and whether that day is over; any other text as it was written, never overdue. `written`: when
// the item was written, which words such as "Friday" count from (now when unknown).
export function dueWords(text: string, now: Date = new Date(), written?: string | null): { words: string; overdue: boolean } {
  const at = written ? new Date(written) : now;
  const day = dueDay(text, Number.isNaN(at.getTime()) ? now : at);
  if (day === null) return { words: "due " + text, overdue: false };
  return { words: "due " + DUE_DAY.format(day), overdue: day < dayOf(now) };
}
