// The meeting list read while its answer arrives: ten thousand meetings are megabytes of text, so
// the first rows are handed over as soon as they are in, before the whole list has come and been
// read. The answer is the command's own, whole.
import { BridgeError, bridgeHeaders, describeFailure } from "../bridge/client";
import type { MeetingListItem } from "../bridge/meetings_commands";

// Between two entries of the answer. Inside a JSON string a quote is always escaped, so `{"` and
// with it this text only occur between entries.
const BETWEEN = '},{"id":';

// Resolves with the whole list; `onFirst` is given the first `count` entries once they are in,
// when the list holds more than that.
export async function readMeetingList(count: number, onFirst: (first: MeetingListItem[]) => void): Promise<MeetingListItem[]> {
  let response: Response;
  try {
    response = await fetch("/invoke/api_get_meetings", {
      method: "POST",
      headers: { ...bridgeHeaders(), "Content-Type": "application/json" },
      body: "{}",
      cache: "no-store",
    });
  } catch {
    throw new BridgeError("vantiro log is not reachable. Is it still running?", 0);
  }
  if (!response.ok || !response.body || typeof TextDecoderStream === "undefined") {
    const text = await response.text();
    if (!response.ok) throw new BridgeError(describeFailure(response.status, text), response.status);
    return JSON.parse(text) as MeetingListItem[];
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  const parts: string[] = [];
  let head: string | null = "";
  let found = 0;
  let from = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    if (head === null) continue;
    head += value;
    for (let at = head.indexOf(BETWEEN, from); at >= 0; at = head.indexOf(BETWEEN, from)) {
      from = at + 1;
      if (++found < count) continue;
      const first = head.slice(0, at + 1) + "]";
      head = null;
      onFirst(JSON.parse(first) as MeetingListItem[]);
      break;
    }
    // The first rows are painted before the rest is read (a page out of sight paints no frame).
    if (head === null) {
      await new Promise((resolve) => {
        requestAnimationFrame(() => setTimeout(resolve, 0));
        setTimeout(resolve, 100);
      });
    }
  }
  return JSON.parse(parts.join("")) as MeetingListItem[];
}

// A read begun: `first` resolves with the first entries as soon as they are in (null when the
// whole list came first, or failed); `whole` with the list.
export interface MeetingListRead {
  first: Promise<MeetingListItem[] | null>;
  whole: Promise<MeetingListItem[]>;
}

export function startMeetingList(count: number): MeetingListRead {
  let give: (first: MeetingListItem[] | null) => void = () => undefined;
  const first = new Promise<MeetingListItem[] | null>((resolve) => {
    give = resolve;
  });
  const whole = readMeetingList(count, give);
  whole.then(
    () => give(null),
    () => give(null),
  );
  return { first, whole };
}
