import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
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
const aMoment = new Promise((resolve) => setTimeout(resolve, 150));
void Promise.race([firstList.first, aMoment]).then(() => {
  render(<MeetingsPage events={events} firstList={firstList} />, document.getElementById("app")!);
  performance.mark("meetings-drawn");
  events.start();
});
