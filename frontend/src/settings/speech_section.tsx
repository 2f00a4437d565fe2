// The local speech models of one engine.
import { useCallback, useState } from "preact/hooks";
import type { EventStream } from "../bridge/event_stream";
import { type Notice, NoticeBar } from "../ui/notice";
import { SpeechModelList } from "./speech_model_list";
import { ENGINE_NAMES, type Engine, useSpeechModels } from "./speech_models";

const ABOUT: Record<Engine, string> = {
  whisper: "Whisper understands many languages. Smaller models are faster, larger ones more accurate.",
  parakeet: "Parakeet is fast and accurate for English and 24 more European languages.",
};

export function SpeechSection({ engine, events }: { engine: Engine; events: EventStream }) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const report = useCallback((n: Notice) => setNotice(n), []);
  // A failed download is told beside its model, with its retry.
  const state = useSpeechModels(engine, events, report, { reportFailures: false });
  const id = engine + "-heading";
  return (
    <section class="card" aria-labelledby={id}>
      <h2 id={id}>{ENGINE_NAMES[engine]} models</h2>
      <p class="muted">{ABOUT[engine]}</p>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label={ENGINE_NAMES[engine] + " notice"} />
      <SpeechModelList engine={engine} state={state} />
    </section>
  );
}
