// The transcription language. The back end forgets it when it stops, so the interface keeps the
// choice and hands it over again whenever a page opens.
import { invoke } from "../bridge/client";

const LANGUAGE_KEY = "vantiro-transcription-language";

export const LANGUAGES: { code: string; label: string }[] = [
  { code: "auto", label: "Detect automatically" },
  { code: "auto-translate", label: "Detect and translate into English" },
  ...[
    ["en", "English"], ["de", "German"], ["fr", "French"], ["es", "Spanish"], ["it", "Italian"], ["pt", "Portuguese"],
    ["nl", "Dutch"], ["pl", "Polish"], ["cs", "Czech"], ["sk", "Slovak"], ["sl", "Slovenian"], ["hr", "Croatian"],
    ["hu", "Hungarian"], ["ro", "Romanian"], ["bg", "Bulgarian"], ["el", "Greek"], ["da", "Danish"], ["sv", "Swedish"],
    ["no", "Norwegian"], ["fi", "Finnish"], ["et", "Estonian"], ["lv", "Latvian"], ["lt", "Lithuanian"], ["uk", "Ukrainian"],
    ["ru", "Russian"], ["tr", "Turkish"], ["ar", "Arabic"], ["he", "Hebrew"], ["hi", "Hindi"], ["ja", "Japanese"],
    ["ko", "Korean"], ["zh", "Chinese"],
  ].map(([code, label]) => ({ code: code!, label: label! })),
];

export function storedLanguage(): string {
  return localStorage.getItem(LANGUAGE_KEY) ?? "auto";
}

export async function saveLanguage(code: string): Promise<void> {
  await invoke("set_language_preference", { language: code });
  localStorage.setItem(LANGUAGE_KEY, code);
}

// Tells the back end the interface's language and the chosen transcription language.
export function handOverLanguages(): void {
  const quiet = () => {
    // a refused or lost bridge is reported by the page's own first call
  };
  invoke("set_ui_locale", { locale: navigator.language || "en" }).catch(quiet);
  const stored = localStorage.getItem(LANGUAGE_KEY);
  if (stored !== null) invoke("set_language_preference", { language: stored }).catch(quiet);
}
