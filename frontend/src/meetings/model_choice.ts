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

// The model and the language that summaries, action items and e-mails are written in: no language
// for "auto", where the model keeps the transcript's own.
export async function chosenModelAndLanguage(): Promise<{ model: string; modelName: string; language?: string }> {
  const [choice, language] = await Promise.all([chosenModel(), invoke("api_get_summary_language")]);
  return language === "auto" || language.trim() === "" ? choice : { ...choice, language };
}
