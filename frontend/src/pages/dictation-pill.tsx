import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { PillPage } from "../dictation/pill_page";

adoptTokenFromAddress();
const events = new EventStream();
render(<PillPage events={events} />, document.getElementById("app")!);
events.start();
