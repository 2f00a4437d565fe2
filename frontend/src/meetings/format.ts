// How the meeting pages write times and lengths.
const DATE = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

// The stored time in the reader's own form, or the text as stored when it is not a time.
export function formatDate(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : DATE.format(date);
}

// "45 s", "12 min", "1 h 5 min".
export function formatLength(seconds: number | null): string | null {
  if (seconds === null || !Number.isFinite(seconds) || seconds <= 0) return null;
  const total = Math.round(seconds);
  if (total < 60) return total + " s";
  const minutes = Math.round(total / 60);
  if (minutes < 60) return minutes + " min";
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? h + " h" : h + " h " + m + " min";
}
