// The provider and model that summaries, action items, e-mails and answers are written with: the
// ones chosen in the settings, read afresh for every request.
import { invoke } from "../bridge/client";

export async function chosenModel(): Promise<{ model: string; modelName: string }> {
  const config = await invoke("api_get_model_config");
  if (!config || config.provider === "" || config.model === "") {
    throw new Error("No language model is chosen yet. Choose one on the Settings page.");
  }
  return { model: config.provider, modelName: config.model };
}
