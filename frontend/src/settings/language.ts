// The transcription language. The back end forgets it when it stops, so the interface keeps the
// choice and hands it over again whenever a page opens.
import { invoke } from "../bridge/client";
import { bridgeToken } from "../bridge/token";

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

// What this tab last handed over, with the token of the launch that took it.
const TOLD_KEY = "vantiro-languages-told";

// Tells the back end the interface's language and the chosen transcription language, once per
// launch and tab unless they changed since.
export function handOverLanguages(): void {
  const locale = navigator.language || "en";
  const stored = localStorage.getItem(LANGUAGE_KEY);
  const told = JSON.stringify([bridgeToken(), locale, stored]);
  if (sessionStorage.getItem(TOLD_KEY) === told) return;
  const calls: Promise<unknown>[] = [invoke("set_ui_locale", { locale })];
  if (stored !== null) calls.push(invoke("set_language_preference", { language: stored }));
  Promise.all(calls).then(
    () => sessionStorage.setItem(TOLD_KEY, told),
    () => {
      // a refused or lost bridge is reported by the page's own first call; the next page tries again
    },
  );
}
