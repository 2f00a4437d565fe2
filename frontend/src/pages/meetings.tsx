import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { invoke } from "../bridge/client";
import { EventStream } from "../bridge/event_stream";
import "../bridge/meetings_commands";
import { LIST_STEP } from "../meetings/meeting_list";
import { startMeetingList } from "../meetings/meeting_list_reader";
import { MeetingsPage } from "../meetings/meetings_page";

// Marks for the page's timing: where its script starts and where its first drawing ends.
performance.mark("meetings-script");
adoptTokenFromAddress();
const events = new EventStream();
// Asked at once: the first rows are mostly in before the page could paint, so the first drawing
// waits a moment for them and the first frame shows them.
const firstList = startMeetingList(LIST_STEP);
firstList.whole.catch(() => undefined);
// The open action items stand above the list: drawn with it, they push nothing down later.
const firstItems = invoke("api_get_all_action_items", { includeDone: false }).catch(() => null);
const aMoment = new Promise((resolve) => setTimeout(resolve, 150));
void Promise.race([Promise.all([firstList.first, firstItems]), aMoment]).then(() => {
  render(<MeetingsPage events={events} firstList={firstList} firstItems={firstItems} />, document.getElementById("app")!);
  performance.mark("meetings-drawn");
  events.start();
});
