import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { ModulePage } from "../modules/module_page";

adoptTokenFromAddress();
const events = new EventStream();
const hosted = {
  module: "chat",
  page: "chat",
  title: "Team Chat",
  opening: "Opening team chat\u2026",
  purpose: "Sign in to vantiro to talk with your team here.",
} as const;
render(<ModulePage events={events} hosted={hosted} />, document.getElementById("app")!);
events.start();
