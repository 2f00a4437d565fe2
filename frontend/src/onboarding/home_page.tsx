// The main window's start: what the start found damaged, then the first-launch flow (resumed at
// its kept step) until onboarding is completed, the recorder from then on.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { OnboardingStatus } from "../bridge/settings_commands";
import type { KeysLost, LibraryNotice, ResetFile, UnfinishedImport, UnreadableFile } from "../bridge/startup_commands";
import "../bridge/startup_commands";
import { usePrewarmModules } from "../modules/prewarm";
import { type RecorderReads, RecordingPage } from "../recording/recording_page";
import { NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { FirstLaunch } from "./first_launch";
import {
  FoldersLeftNotice, KeysLostNotice, LibraryProblem, SettingsResetNotice, SettingsUnreadableNotice, UnfinishedImportsNotice,
} from "./startup_notice";

type Mode = "checking" | "library" | "first-launch" | "recorder";

// `ahead`: the recorder's first reads, already asked for.
export function HomePage({ events, ahead }: { events: EventStream; ahead?: RecorderReads }) {
  const [mode, setMode] = useState<Mode>("checking");
  const [error, setError] = useState<string | null>(null);
  const [connection, setConnection] = useState<Connection>(events.state);
  const [library, setLibrary] = useState<LibraryNotice | null>(null);
  const [reset, setReset] = useState<ResetFile[]>([]);
  const [unreadable, setUnreadable] = useState<UnreadableFile[]>([]);
  // Where an unfinished set-up resumes.
  const [resume, setResume] = useState<OnboardingStatus | null>(null);
  const [keysLost, setKeysLost] = useState<KeysLost | null>(null);
  const [imports, setImports] = useState<UnfinishedImport[]>([]);
  const [left, setLeft] = useState<string[]>([]);
  const stale = useRef(false);

  const check = useCallback(async () => {
    setError(null);
    try {
      const [notice, missing, status] = await Promise.all([
        invoke("take_startup_notice"), invoke("check_first_launch"), invoke("get_onboarding_status"),
      ]);
      if (notice.settingsReset.length > 0) setReset((shown) => [...shown, ...notice.settingsReset]);
      if (notice.settingsUnreadable.length > 0) setUnreadable((shown) => [...shown, ...notice.settingsUnreadable]);
      if (notice.keysLost !== null) setKeysLost(notice.keysLost);
      if (notice.importsUnfinished.length > 0) setImports((shown) => [...shown, ...notice.importsUnfinished]);
      if (notice.foldersLeft.length > 0) setLeft((shown) => [...shown, ...notice.foldersLeft]);
      setLibrary(notice.library);
      setResume(status);
      const next: Mode = notice.library !== null ? "library" : missing || !status?.completed ? "first-launch" : "recorder";
      // Reads from before a set-up are not the recorder's to show after it.
      if (next !== "recorder") stale.current = true;
      setMode(next);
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
  // The recorder opens at its top, not where the set-up it follows was scrolled to.
  useLayoutEffect(() => {
    if (mode === "recorder") scrollTo(0, 0);
  }, [mode]);

  const resetNotice = (
    <div class="start-notices">
      <KeysLostNotice lost={keysLost} onDismiss={() => setKeysLost(null)} />
      <SettingsResetNotice files={reset} onDismiss={() => setReset([])} />
      <SettingsUnreadableNotice files={unreadable} onDismiss={() => setUnreadable([])} />
      <UnfinishedImportsNotice imports={imports} onDismiss={() => setImports([])} />
      <FoldersLeftNotice folders={left} onDismiss={() => setLeft([])} />
    </div>
  );
  if (mode === "recorder") return <>{resetNotice}<RecordingPage events={events} ahead={stale.current ? undefined : ahead} /></>;
  if (mode === "first-launch") return <>{resetNotice}<FirstLaunch events={events} resume={resume} onDone={() => setMode("recorder")} /></>;
  return (
    <>
      {resetNotice}
      <PageHeader current="recording" connection={connection} events={events} />
      <main>
        <NoticeBar notice={error === null ? null : { kind: "error", text: error }} onDismiss={() => setError(null)} />
        {mode === "library" && library !== null ? (
          <LibraryProblem notice={library} onOpened={() => void check()} />
        ) : error === null ? (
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
