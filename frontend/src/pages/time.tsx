import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { ModulePage } from "../modules/module_page";

adoptTokenFromAddress();
const events = new EventStream();
const hosted = {
  module: "time",
  page: "time",
  title: "Time",
  opening: "Opening time tracking\u2026",
  purpose: "Sign in to vantiro to track the time you spend on your projects here.",
} as const;
render(<ModulePage events={events} hosted={hosted} />, document.getElementById("app")!);
events.start();
