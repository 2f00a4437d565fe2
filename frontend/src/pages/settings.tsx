import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { handOverLanguages } from "../settings/language";
import { SettingsPage } from "../settings/settings_page";

adoptTokenFromAddress();
handOverLanguages();
const events = new EventStream();
render(<SettingsPage events={events} />, document.getElementById("app")!);
events.start();
