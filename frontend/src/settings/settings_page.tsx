// The settings page: a list of its views (account, with set-up run again from there, recordings,
// notifications, dictation and its history, transcription with its language, vocabulary and
// models, speakers, summaries with their models and templates, webhooks, and where the data is
// kept) and the one chosen. Every setting is stored as it changes; the page lets nothing go before
// those saves are done.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Connection, EventStream } from "../bridge/event_stream";
import { FirstDrawContext, useFirstDraw } from "../ui/first_draw";
import { PageHeader } from "../ui/page_header";
import { AccountSection } from "./account_section";
import { PendingSaves, PendingSavesContext, useFinishSavesBeforeLeaving } from "./autosave";
import { DiarizationSection } from "./diarization_section";
import { DictationHistorySection } from "./dictation_history_section";
import { DictationSection } from "./dictation_section";
import { LanguageSection } from "./language_section";
import { MoreModels } from "./more_models";
import { NotificationsSection } from "./notifications_section";
import { RecordingSection } from "./recording_section";
import { SettingsNav } from "./settings_nav";
import { SetupAgainSection } from "./setup_again_section";
import { viewOf } from "./settings_views";
import { SpeechSection } from "./speech_section";
import { StorageSection } from "./storage_section";
import { SummarySection } from "./summary_section";
import { TemplatesSection } from "./templates_section";
import { TranscriptionSection } from "./transcription_section";
import { VocabularySection } from "./vocabulary_section";
import { WebhooksSection } from "./webhooks_section";

function View({ id, events }: { id: string; events: EventStream }) {
  switch (id) {
    case "account": return <><AccountSection events={events} /><SetupAgainSection /></>;
    case "recordings": return <RecordingSection />;
    case "notifications": return <NotificationsSection />;
    case "dictation": return <DictationSection events={events} />;
    case "dictation-history": return <DictationHistorySection events={events} />;
    case "transcription":
      return (
        <>
          <TranscriptionSection />
          <div class="paired-sections">
            <LanguageSection />
            <VocabularySection />
          </div>
          <section class="card" aria-label="Speech models">
            <MoreModels>
              <SpeechSection engine="parakeet" events={events} />
              <SpeechSection engine="whisper" events={events} />
            </MoreModels>
          </section>
        </>
      );
    case "speakers": return <DiarizationSection events={events} />;
    case "summaries": return <SummarySection events={events} />;
    case "templates": return <TemplatesSection />;
    case "webhooks": return <WebhooksSection />;
    default: return <StorageSection />;
  }
}

// One view, seen once its sections' first reads are in, so that a section filled late pushes none
// below it.
function ViewFrame({ id, events }: { id: string; events: EventStream }) {
  const { draw, drawn } = useFirstDraw(true);
  return (
    <FirstDrawContext.Provider value={draw}>
      <div class={drawn ? "settings-sections" : "settings-sections drawing"} aria-busy={drawn ? undefined : "true"}>
        <View id={id} events={events} />
      </div>
    </FirstDrawContext.Provider>
  );
}

export function SettingsPage({ events }: { events: EventStream }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [place, setPlace] = useState(() => viewOf(location.hash));
  const pending = useMemo(() => new PendingSaves(), []);
  useFinishSavesBeforeLeaving(pending);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);

  useEffect(() => {
    const moved = () => setPlace(viewOf(location.hash));
    addEventListener("hashchange", moved);
    return () => removeEventListener("hashchange", moved);
  }, []);

  // A view opened at one of its sections shows that section; another view starts at its top.
  useEffect(() => {
    const heading = place.heading !== null ? document.getElementById(place.heading) : null;
    if (heading) {
      const details = heading.closest("details");
      if (details) details.open = true;
      heading.scrollIntoView({ block: "start" });
    } else {
      scrollTo(0, 0);
    }
  }, [place]);

  return (
    <>
      <PageHeader current="settings" connection={connection} ownHeading events={events} />
      <main class="settings">
        <h1 class="settings-title">Settings</h1>
        <SettingsNav current={place.view.id} />
        <PendingSavesContext.Provider value={pending}>
          <ViewFrame key={place.view.id} id={place.view.id} events={events} />
        </PendingSavesContext.Provider>
      </main>
    </>
  );
}
