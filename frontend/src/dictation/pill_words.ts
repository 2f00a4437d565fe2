// What the overlay draws from the dictation's numbers and texts.

// The newest `count` words of the running text, marked as cut when older words were left out.
export function newestWords(text: string, count = 24): string {
  const words = text.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length <= count) return words.join(" ");
  return "… " + words.slice(words.length - count).join(" ");
}

// Minutes and seconds since `startedAt` (milliseconds since 1970), never below zero.
export function elapsed(startedAt: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - startedAt) / 1000));
  return Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
}

const FLOOR_DB = -55;
// The bars' shape: tallest in the middle.
const PROFILE = [0.45, 0.7, 0.9, 1, 0.9, 0.7, 0.45];

// Seven bar heights in [0.12, 1] for an RMS level in [0, 1]; flat when `live` is false.
export function barHeights(rms: number, live: boolean): number[] {
  const floor = 0.12;
  if (!live || !(rms > 0)) return PROFILE.map(() => floor);
  const loudness = Math.min(1, Math.max(0, (20 * Math.log10(rms) - FLOOR_DB) / -FLOOR_DB));
  return PROFILE.map((p) => floor + (1 - floor) * loudness * p);
}
