import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { EventStream } from "../bridge/event_stream";
import { ModulePage } from "../modules/module_page";

adoptTokenFromAddress();
const events = new EventStream();
const hosted = {
  module: "calendar",
  page: "tasks",
  title: "Tasks",
  opening: "Opening your tasks and schedule\u2026",
  purpose: "Sign in to vantiro to plan your tasks and appointments here.",
} as const;
render(<ModulePage events={events} hosted={hosted} />, document.getElementById("app")!);
events.start();
