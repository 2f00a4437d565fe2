import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { HomePage } from "../onboarding/home_page";
import { handOverLanguages } from "../settings/language";

adoptTokenFromAddress();
handOverLanguages();
const events = new EventStream();
render(<HomePage events={events} />, document.getElementById("app")!);
events.start();
