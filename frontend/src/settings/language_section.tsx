// The language meetings are transcribed in.
import { useState } from "preact/hooks";
import { messageOf } from "../bridge/client";
import { type Notice, NoticeBar } from "../ui/notice";
import { LANGUAGES, saveLanguage, storedLanguage } from "./language";

export function LanguageSection() {
  const [language, setLanguage] = useState(storedLanguage);
  const [notice, setNotice] = useState<Notice | null>(null);

  const choose = async (code: string) => {
    const before = language;
    setLanguage(code);
    try {
      await saveLanguage(code);
      const label = LANGUAGES.find((l) => l.code === code)?.label ?? code;
      setNotice({ kind: "info", text: "Transcription language saved: " + label + "." });
    } catch (error) {
      setLanguage(before);
      setNotice({ kind: "error", text: "The language was not saved: " + messageOf(error) });
    }
  };

  return (
    <section class="card" aria-labelledby="language-heading">
      <h2 id="language-heading">Language</h2>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Language notice" />
      <div class="field">
        <label for="transcription-language">Transcription language</label>
        <select id="transcription-language" value={language}
                onChange={(e) => void choose((e.currentTarget as HTMLSelectElement).value)}>
          {LANGUAGES.map((l) => <option key={l.code} value={l.code}>{l.label}</option>)}
        </select>
        <p class="muted">The local speech models transcribe in this language.</p>
      </div>
    </section>
  );
}
