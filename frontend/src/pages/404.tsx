import { adoptTokenFromAddress } from "../bridge/token";
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { type Connection, EventStream } from "../bridge/event_stream";
import { PageHeader } from "../ui/page_header";

// An address that is no page of vantiro log: the usual header, and the way back.
function NotFound({ events }: { events: EventStream }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);
  return (
    <>
      <PageHeader current={null} connection={connection} ownHeading />
      <main class="not-found">
        <h1>Page not found</h1>
        <p>This page is not part of vantiro log.</p>
        <p><a class="way-back" href="/index.html">Back to the recorder</a></p>
      </main>
    </>
  );
}

adoptTokenFromAddress();
const events = new EventStream();
render(<NotFound events={events} />, document.getElementById("app")!);
events.start();
