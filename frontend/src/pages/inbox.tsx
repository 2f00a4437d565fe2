import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { ModulePage } from "../modules/module_page";

adoptTokenFromAddress();
const events = new EventStream();
const hosted = {
  module: "inbox",
  page: "inbox",
  title: "Inbox",
  opening: "Opening your inbox\u2026",
  purpose: "Sign in to vantiro to read and answer your customers' messages here.",
} as const;
render(<ModulePage events={events} hosted={hosted} />, document.getElementById("app")!);
events.start();
