import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { RecordingPage } from "../recording/recording_page";

adoptTokenFromAddress();
const events = new EventStream();
render(<RecordingPage events={events} />, document.getElementById("app")!);
events.start();
