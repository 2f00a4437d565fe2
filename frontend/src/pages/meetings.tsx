import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { MeetingsPage } from "../meetings/meetings_page";

adoptTokenFromAddress();
const events = new EventStream();
render(<MeetingsPage events={events} />, document.getElementById("app")!);
events.start();
