import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { DetailsPage } from "../meetings/details_page";

adoptTokenFromAddress();
const events = new EventStream();
const id = new URLSearchParams(location.search).get("id");
render(<DetailsPage events={events} meetingId={id} />, document.getElementById("app")!);
events.start();
