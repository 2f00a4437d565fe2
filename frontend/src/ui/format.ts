// "m:ss", or "h:mm:ss" from one hour on, for a duration in seconds.
export function formatElapsed(seconds: number | null): string {
  const total = Math.max(0, Math.floor(seconds ?? 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + s : m + ":" + s;
}

// The local time as the tray's stop names its file: "YYYY-MM-DDTHH-MM-SS".
export function fileStamp(date: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return (
    date.getFullYear() + "-" + p(date.getMonth() + 1) + "-" + p(date.getDate()) + "T" +
    p(date.getHours()) + "-" + p(date.getMinutes()) + "-" + p(date.getSeconds())
  );
}
