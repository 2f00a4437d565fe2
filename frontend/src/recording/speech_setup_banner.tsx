// Tells the person on the recorder that recording needs speech recognition while none can run:
// no model of the chosen local engine is on this computer, or no service is set up.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import "../bridge/settings_commands";
import "../bridge/transcription_settings_commands";

const hasModel = (models: { status: unknown }[]) => models.some((m) => m.status === "Available");

// True when the chosen engine can transcribe a recording as the start check would find it.
async function speechReady(): Promise<boolean> {
  const config = await invoke("api_get_transcript_config").catch(() => null);
  const provider = config?.provider ?? "parakeet";
  if (provider === "parakeet") return hasModel(await invoke("parakeet_get_available_models"));
  if (provider === "localWhisper") return hasModel(await invoke("whisper_get_available_models"));
  if (provider === "customEndpoint") return (await invoke("api_get_custom_transcript_config")) !== null;
  return false;
}

export function SpeechSetupBanner() {
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    // Should the question itself fail, the start check still tells what is missing.
    speechReady().then((ready) => setMissing(!ready), () => setMissing(false));
  }, []);
  if (!missing) return null;
  return (
    <p class="setup-banner" role="note" aria-label="Speech recognition">
      <span>Recording needs speech recognition. Download a speech model or set up a transcription service first.</span>
      <a href="/settings.html#transcription-heading">Open transcription settings</a>
    </p>
  );
}
