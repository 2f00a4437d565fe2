// Tells the person on the recorder, before a recording starts, that its speech will not be
// transcribed: no model of the chosen local engine is on this computer, no service is set up, or
// the last check of the service that is set up failed.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import "../bridge/settings_commands";
import "../bridge/transcription_settings_commands";
import { storedServiceCheckFailure } from "../settings/transcription_service";
import { useFirstRead } from "../ui/first_draw";

const hasModel = (models: { status: unknown }[]) => models.some((m) => m.status === "Available");

type Speech = { ready: true } | { ready: false; failure: string | null };

// Whether the chosen engine can transcribe a recording as the start check would find it, and
// whether the service's last check failed.
async function speechState(): Promise<Speech> {
  const config = await invoke("api_get_transcript_config").catch(() => null);
  const provider = config?.provider ?? "parakeet";
  const model = (ready: boolean): Speech => (ready ? { ready: true } : { ready: false, failure: null });
  if (provider === "parakeet") return model(hasModel(await invoke("parakeet_get_available_models")));
  if (provider === "localWhisper") return model(hasModel(await invoke("whisper_get_available_models")));
  if (provider !== "customEndpoint") return model(false);
  const service = await invoke("api_get_custom_transcript_config");
  if (service === null) return model(false);
  const failure = await storedServiceCheckFailure({
    endpoint: service.endpoint, apiKey: service.api_key, model: service.model, protocol: service.protocol,
  }).catch(() => null);
  return failure === null ? { ready: true } : { ready: false, failure };
}

export function SpeechSetupBanner() {
  const [speech, setSpeech] = useState<Speech | null>(null);
  // The recorder is drawn once this is known, so that a banner does not push it down.
  useFirstRead(speech !== null);
  useEffect(() => {
    // Should the question itself fail, the start check still tells what is missing.
    speechState().then(setSpeech, () => setSpeech({ ready: true }));
  }, []);
  if (speech === null || speech.ready) return null;
  if (speech.failure !== null) {
    return (
      <div class="setup-banner problem-banner" role="alert" aria-label="Speech recognition">
        <span>
          {"Transcription is not working: the last check of the transcription service failed. " + speech.failure +
            " A recording keeps its audio, but no lines are transcribed until the service answers."}
        </span>
        <a href="/settings.html#transcription-heading">Open transcription settings</a>
      </div>
    );
  }
  return (
    <p class="setup-banner" role="note" aria-label="Speech recognition">
      <span>Recording needs speech recognition. Download a speech model or set up a transcription service first.</span>
      <a href="/settings.html#transcription-heading">Open transcription settings</a>
    </p>
  );
}
