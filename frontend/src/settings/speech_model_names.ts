// Names a person understands for the local speech models: the engine, the size and the languages,
// never the catalogue's file-like id.
import type { Engine } from "./speech_models";

const PARAKEET: Record<string, { name: string; languages: string }> = {
  "daduz-irarav-pro-int8": { name: "Parakeet Pro", languages: "English, German and 23 more European languages" },
  "parakeet-tdt-0.6b-v3-int8": { name: "Parakeet v3", languages: "25 European languages" },
  "parakeet-tdt-0.6b-v2-int8": { name: "Parakeet v2", languages: "English" },
  "canary-1b-v2-int8": { name: "Canary", languages: "25 European languages" },
};

const WHISPER_SIZES: Record<string, string> = {
  tiny: "Tiny",
  base: "Base",
  small: "Small",
  medium: "Medium",
  "large-v3": "Large v3",
  "large-v3-turbo": "Large v3 Turbo",
};

export const WHISPER_LANGUAGES = "about 100 languages";

// "Whisper Base", "Whisper Tiny (compressed)", "Parakeet Pro"; an unknown id as it is.
export function speechModelName(engine: Engine, id: string): string {
  if (engine === "parakeet") return PARAKEET[id]?.name ?? id;
  const quantised = /^(.*)-q\d_\d$/.exec(id);
  const size = WHISPER_SIZES[quantised ? quantised[1]! : id];
  if (size === undefined) return "Whisper " + id;
  return "Whisper " + size + (quantised ? " (compressed)" : "");
}

export function speechModelLanguages(engine: Engine, id: string): string {
  if (engine === "whisper") return WHISPER_LANGUAGES;
  return PARAKEET[id]?.languages ?? "European languages";
}
