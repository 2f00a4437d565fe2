// The main window's start: the first-launch flow until the library and a speech model are set up
// and onboarding is completed, the recorder from then on.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import { usePrewarmModules } from "../modules/prewarm";
import { RecordingPage } from "../recording/recording_page";
import { NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { FirstLaunch } from "./first_launch";

type Mode = "checking" | "first-launch" | "recorder";

export function HomePage({ events }: { events: EventStream }) {
  const [mode, setMode] = useState<Mode>("checking");
  const [error, setError] = useState<string | null>(null);
  const [connection, setConnection] = useState<Connection>(events.state);

  const check = useCallback(async () => {
    setError(null);
    try {
      const [missing, status] = await Promise.all([invoke("check_first_launch"), invoke("get_onboarding_status")]);
      setMode(missing || !status?.completed ? "first-launch" : "recorder");
    } catch (e) {
      setError("vantiro log could not be opened: " + messageOf(e));
    }
  }, []);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    void check();
    return off;
  }, [events, check]);

  usePrewarmModules(mode === "recorder", connection);

  if (mode === "recorder") return <RecordingPage events={events} />;
  if (mode === "first-launch") return <FirstLaunch events={events} onDone={() => setMode("recorder")} />;
  return (
    <>
      <PageHeader current="recording" connection={connection} events={events} />
      <main>
        <NoticeBar notice={error === null ? null : { kind: "error", text: error }} onDismiss={() => setError(null)} />
        {error === null ? (
          <p class="muted" role="status">Opening vantiro log{"\u2026"}</p>
        ) : (
          <div class="controls">
            <button type="button" class="primary" onClick={() => void check()}>Try again</button>
          </div>
        )}
      </main>
    </>
  );
}
