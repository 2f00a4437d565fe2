// The meeting list read in two steps: ten thousand meetings are megabytes of text, so the page
// first asks for the rows it draws, paints them, and then reads the whole list (the command's own
// answer, whole) for search, counts and the rows further down.
import { invoke } from "../bridge/client";
import type { MeetingListItem } from "../bridge/meetings_commands";

// A read begun: `first` resolves with the first entries as soon as they are in (null when they
// could not be read); `whole` with the list.
export interface MeetingListRead {
  first: Promise<MeetingListItem[] | null>;
  whole: Promise<MeetingListItem[]>;
}

// After the next frame is painted (a page out of sight paints none, so not longer than 100 ms).
function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 100);
  });
}

export function startMeetingList(count: number): MeetingListRead {
  const first = invoke("api_get_meetings", { limit: count }).catch(() => null);
  const whole = first.then(async (rows) => {
    // Fewer than asked for are all there is.
    if (rows && rows.length < count) return rows;
    if (rows) await afterPaint();
    return invoke("api_get_meetings", {});
  });
  return { first, whole };
}
