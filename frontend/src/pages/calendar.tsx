import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { CalendarPage } from "../calendar/calendar_page";

adoptTokenFromAddress();
const events = new EventStream();
render(<CalendarPage events={events} />, document.getElementById("app")!);
events.start();
