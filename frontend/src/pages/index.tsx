import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { HomePage } from "../onboarding/home_page";
import { readRecorderAhead } from "../recording/recording_page";
import { handOverLanguages } from "../settings/language";

adoptTokenFromAddress();
handOverLanguages();
const events = new EventStream();
// Alongside the start's own checks rather than after them.
const ahead = readRecorderAhead();
render(<HomePage events={events} ahead={ahead} />, document.getElementById("app")!);
events.start();
