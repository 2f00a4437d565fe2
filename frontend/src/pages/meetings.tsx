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
// Asked at once: the answer is on its way while the page is drawn the first time.
const firstList = startMeetingList(LIST_STEP);
firstList.whole.catch(() => undefined);
render(<MeetingsPage events={events} firstList={firstList} />, document.getElementById("app")!);
performance.mark("meetings-drawn");
events.start();
