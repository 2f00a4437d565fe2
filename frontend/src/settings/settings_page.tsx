// The settings page: a list of its sections to jump to, then the vantiro account, recordings, notifications, dictation
// and its history, transcription and its models, the summary model and its models, webhooks, and where the data is kept.
import { useEffect, useState } from "preact/hooks";
import type { Connection, EventStream } from "../bridge/event_stream";
import { PageHeader } from "../ui/page_header";
import { AccountSection } from "./account_section";
import { DiarizationSection } from "./diarization_section";
import { DictationHistorySection } from "./dictation_history_section";
import { DictationSection } from "./dictation_section";
import { BuiltinModelsSection } from "./builtin_models_section";
import { LanguageSection } from "./language_section";
import { NotificationsSection } from "./notifications_section";
import { OllamaSection } from "./ollama_section";
import { RecordingSection } from "./recording_section";
import { SettingsNav } from "./settings_nav";
import { SpeechSection } from "./speech_section";
import { StorageSection } from "./storage_section";
import { SummarySection } from "./summary_section";
import { TemplatesSection } from "./templates_section";
import { TranscriptionSection } from "./transcription_section";
import { VocabularySection } from "./vocabulary_section";
import { WebhooksSection } from "./webhooks_section";

export function SettingsPage({ events }: { events: EventStream }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);
  return (
    <>
      <PageHeader current="settings" connection={connection} ownHeading events={events} />
      <main class="settings">
        <h1 class="settings-title">Settings</h1>
        <SettingsNav />
        <div class="settings-sections">
          <AccountSection />
          <RecordingSection />
          <NotificationsSection />
          <DictationSection events={events} />
          <DictationHistorySection events={events} />
          <TranscriptionSection />
          <VocabularySection />
          <LanguageSection />
          <SpeechSection engine="parakeet" events={events} />
          <SpeechSection engine="whisper" events={events} />
          <DiarizationSection events={events} />
          <SummarySection />
          <TemplatesSection />
          <BuiltinModelsSection events={events} />
          <OllamaSection events={events} />
          <WebhooksSection />
          <StorageSection />
        </div>
      </main>
    </>
  );
}
