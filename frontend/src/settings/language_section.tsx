// The language meetings are transcribed in.
import { useState } from "preact/hooks";
import { LANGUAGES, saveLanguage, storedLanguage } from "./language";
import { SaveMark, useAutosave } from "./autosave";

export function LanguageSection() {
  const [language, setLanguage] = useState(storedLanguage);
  const saver = useAutosave(async (code: string) => {
    await saveLanguage(code);
  });

  return (
    <section class="card" aria-labelledby="language-heading">
      <h2 id="language-heading">Language</h2>
      <SaveMark state={saver.state} />
      <div class="field">
        <label for="transcription-language">Transcription language</label>
        <select id="transcription-language" value={language}
                onChange={(e) => {
                  const code = (e.currentTarget as HTMLSelectElement).value;
                  setLanguage(code);
                  saver.now(code);
                }}>
          {LANGUAGES.map((l) => <option key={l.code} value={l.code}>{l.label}</option>)}
        </select>
        <p class="muted">The local speech models transcribe in this language.</p>
      </div>
    </section>
  );
}
