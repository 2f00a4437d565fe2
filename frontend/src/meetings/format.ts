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

// A stored due date as people read it: a "YYYY-MM-DD" day (or a full time) in the reader's own
// form, and whether that day is over; any other text ("Friday") as it was written, never overdue.
export function dueWords(text: string, now: Date = new Date()): { words: string; overdue: boolean } {
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  let date: Date | null = null;
  if (day) date = new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  else if (/^\d{4}-\d{2}-\d{2}T/.test(text.trim())) date = new Date(text.trim());
  if (date === null || Number.isNaN(date.getTime())) return { words: "due " + text, overdue: false };
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const dueDay = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  return { words: "due " + DUE_DAY.format(date), overdue: dueDay < today };
}
