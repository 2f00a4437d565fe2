// Names a person understands for the local speech models: the engine, the size and the languages,
// never the catalogue's file-like id.
import type { Engine } from "./speech_models";

const PARAKEET: Record<string, { name: string; languages: string; about: string }> = {
  "daduz-irarav-pro-int8": { name: "Parakeet Pro", languages: "English, German and 23 more European languages",
                             about: "The most accurate for European languages, and still fast." },
  "parakeet-tdt-0.6b-v3-int8": { name: "Parakeet v3", languages: "25 European languages",
                                 about: "The fastest, for meetings in any of 25 European languages." },
  "parakeet-tdt-0.6b-v2-int8": { name: "Parakeet v2", languages: "English",
                                 about: "Fast and accurate for meetings held in English." },
  "canary-1b-v2-int8": { name: "Canary", languages: "25 European languages",
                         about: "Very accurate for 25 European languages, but larger and slower than Parakeet." },
};

const WHISPER_SIZES: Record<string, { name: string; about: string }> = {
  tiny: { name: "Tiny", about: "The smallest and fastest: fine for clear speech, with more mistakes." },
  base: { name: "Base", about: "Fast, with a good balance of speed and accuracy." },
  small: { name: "Small", about: "More accurate than Base, at a moderate speed." },
  medium: { name: "Medium", about: "Accurate, but slow on most computers." },
  "large-v3": { name: "Large v3", about: "The most accurate, and the slowest." },
  "large-v3-turbo": { name: "Large v3 Turbo", about: "Nearly as accurate as Large v3, and much faster." },
};

const COMPRESSED = " This compressed copy is smaller and quicker, and almost as accurate.";

export const WHISPER_LANGUAGES = "about 100 languages";

// "Whisper Base", "Whisper Tiny (compressed)", "Parakeet Pro"; an unknown id as it is.
export function speechModelName(engine: Engine, id: string): string {
  if (engine === "parakeet") return PARAKEET[id]?.name ?? id;
  const quantised = /^(.*)-q\d_\d$/.exec(id);
  const size = WHISPER_SIZES[quantised ? quantised[1]! : id];
  if (size === undefined) return "Whisper " + id;
  return "Whisper " + size.name + (quantised ? " (compressed)" : "");
}

// What the model is good for, in plain words; `fallback` (the catalogue's text) for a model not known here.
export function speechModelAbout(engine: Engine, id: string, fallback: string): string {
  if (engine === "parakeet") return PARAKEET[id]?.about ?? fallback;
  const quantised = /^(.*)-q\d_\d$/.exec(id);
  const size = WHISPER_SIZES[quantised ? quantised[1]! : id];
  return size === undefined ? fallback : size.about + (quantised ? COMPRESSED : "");
}

export function speechModelLanguages(engine: Engine, id: string): string {
  if (engine === "whisper") return WHISPER_LANGUAGES;
  return PARAKEET[id]?.languages ?? "European languages";
}
