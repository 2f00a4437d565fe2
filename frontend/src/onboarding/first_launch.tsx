// The first-launch flow: the meeting library is set up in the background while the person
// chooses a road (meetings, dictation only, or the vantiro account's transcription) and sets it
// up. Each step is kept as it is reached, so that a reload resumes there.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { OnboardingStatus } from "../bridge/settings_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { type LibraryOutcome, setUpLibrary } from "./database_setup";
import { DictationRoad } from "./dictation_road";
import { HostedRoad } from "./hosted_road";
import { MeetingsRoad } from "./meetings_road";
import { type Progress, progressOf, type Road, saveProgress } from "./setup_progress";
import type { Library, RoadEnds } from "./setup_parts";

const LIBRARY_WORDS: Record<LibraryOutcome, string> = {
  existing: "Your meeting library is ready.",
  imported: "Your meetings from the earlier version were brought over.",
  fresh: "A new meeting library was created.",
};

const ROADS: { road: Road; title: string; detail: string }[] = [
  { road: "meetings", title: "Record and transcribe meetings",
    detail: "Speech is turned into text on this computer or by a transcription service you choose. Dictation can be added later in Settings." },
  { road: "dictation", title: "Dictation only",
    detail: "Type by voice into any app with a shortcut. Needs a speech model on this computer, and no meeting set-up." },
  { road: "hosted", title: "Use my vantiro account",
    detail: "Sign in, and your vantiro account transcribes your meetings: recordings are sent to vantiro, nothing is downloaded." },
];

function stepNames(road: Road): string[] {
  if (road === "dictation") return ["Choose", "Turn on dictation", "Try it"];
  if (road === "meetings") return ["Choose", "Speech recognition", "Summaries"];
  return ["Choose", "Sign in"];
}

function Steps({ progress }: { progress: Progress }) {
  const names = stepNames(progress.road);
  return (
    <ol class="setup-steps" aria-label="Set-up steps">
      {names.map((name, i) => (
        <li key={name} aria-current={i + 1 === progress.step ? "step" : undefined}
            class={i + 1 < progress.step ? "done" : i + 1 === progress.step ? "current" : ""}>
          <span class="setup-step-number" aria-hidden="true">{i + 1}</span> {name}
        </li>
      ))}
    </ol>
  );
}

// `resume`: the stored onboarding status, null when none is stored.
export function FirstLaunch({ events, resume, onDone }: { events: EventStream; resume: OnboardingStatus | null; onDone: () => void }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [library, setLibrary] = useState<Library>({ phase: "working" });
  const [notice, setNotice] = useState<Notice | null>(null);
  const report = useCallback((n: Notice | null) => setNotice(n), []);
  const [progress, setProgress] = useState<Progress>(() => progressOf(resume));
  const [road, setRoad] = useState<Road>(progress.road);
  const saving = useRef<Promise<void>>(Promise.resolve());

  const setUp = useCallback(async () => {
    setLibrary({ phase: "working" });
    try {
      setLibrary({ phase: "ready", ...(await setUpLibrary()) });
    } catch (error) {
      setLibrary({ phase: "failed", error: messageOf(error) });
    }
  }, []);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    void setUp();
    return off;
  }, [events, setUp]);

  const go = (next: Progress) => {
    setProgress(next);
    setRoad(next.road);
    setNotice(null);
    scrollTo(0, 0);
    // One save after the other, so that the last step taken is the one kept.
    saving.current = saving.current.then(() => saveProgress(next)).catch((error) =>
      setNotice({ kind: "error", text: "Your place in set-up could not be kept: " + messageOf(error) }));
  };
  const back = () => go({ road: progress.road, step: 1 });
  const ends: RoadEnds = { report, saved: () => saving.current, onDone };

  return (
    <>
      <PageHeader current={null} connection={connection} linksOff />
      <main class="first-launch">
        <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        <section class="card" aria-labelledby="welcome-heading">
          <h2 id="welcome-heading">Welcome to vantiro log</h2>
          <p>vantiro log records your meetings and transcribes them, and types what you say into any app.</p>
          <p class={"library " + library.phase} role="status" aria-label="Meeting library">
            {library.phase === "working" && "Preparing your meeting library\u2026"}
            {library.phase === "ready" && LIBRARY_WORDS[library.outcome]}
            {library.phase === "failed" && "The meeting library could not be set up: " + library.error}
          </p>
          {library.phase === "ready" && library.notImported !== undefined && (
            <p class="warning" role="note" aria-label="Earlier meetings">
              {"Your meetings from the earlier version could not be brought over: " + library.notImported +
                ". The earlier file was left as it was."}
            </p>
          )}
          {library.phase === "failed" && (
            <div class="controls">
              <button type="button" onClick={() => void setUp()}>Set up the library again</button>
            </div>
          )}
          <Steps progress={progress.step === 1 ? { road, step: 1 } : progress} />
        </section>

        {progress.step === 1 && (
          <section class="card" aria-labelledby="road-heading">
            <h2 id="road-heading">How do you want to use vantiro log?</h2>
            <fieldset class="choices">
              <legend>Ways to start</legend>
              {ROADS.map((r) => (
                <label key={r.road} class="choice">
                  <input type="radio" name="road" value={r.road} checked={road === r.road} onChange={() => setRoad(r.road)} />
                  <span>
                    <strong>{r.title}</strong>
                    <span class="muted">{r.detail}</span>
                  </span>
                </label>
              ))}
            </fieldset>
            <p class="muted setup-hint">You can change any of this in Settings later, or run set-up again from there.</p>
            <div class="controls">
              <button type="button" class="primary" onClick={() => go({ road, step: 2 })}>Continue</button>
            </div>
          </section>
        )}
        {progress.step !== 1 && progress.road === "meetings" && (
          <MeetingsRoad events={events} library={library} step={progress.step === 3 ? 3 : 2} ends={ends}
                        onStep={(step) => go({ road: "meetings", step })} onBack={back} />
        )}
        {progress.step !== 1 && progress.road === "dictation" && (
          <DictationRoad events={events} library={library} step={progress.step === 3 ? 3 : 2} ends={ends}
                         onStep={(step) => go({ road: "dictation", step })} onOther={(other) => go({ road: other, step: 2 })}
                         onBack={back} />
        )}
        {progress.step !== 1 && progress.road === "hosted" && (
          <HostedRoad events={events} library={library} ends={ends} onBack={back} />
        )}
      </main>
    </>
  );
}
