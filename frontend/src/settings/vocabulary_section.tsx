// Words and names speech recognition should favour, one per line; the list shown is what was kept.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { type Notice, NoticeBar } from "../ui/notice";

const termsOf = (text: string) => text.split("\n").filter((t) => t.trim() !== "");

export function VocabularySection() {
  const [text, setText] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    invoke("api_get_custom_vocabulary").then(
      (terms) => setText(terms.join("\n")),
      (error) => {
        setText("");
        setNotice({ kind: "error", text: "Could not read the vocabulary: " + messageOf(error) });
      },
    );
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    if (text === null) return;
    setSaving(true);
    setNotice(null);
    try {
      const kept = await invoke("api_save_custom_vocabulary", { terms: termsOf(text) });
      setText(kept.join("\n"));
      setNotice({ kind: "info", text: "Vocabulary saved: " + kept.length + (kept.length === 1 ? " term." : " terms.") });
    } catch (error) {
      setNotice({ kind: "error", text: "The vocabulary was not saved: " + messageOf(error) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="card" aria-labelledby="vocabulary-heading">
      <h2 id="vocabulary-heading">Vocabulary</h2>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Vocabulary notice" />
      <form onSubmit={save}>
        <div class="field">
          <label for="custom-vocabulary">Words and names to recognise</label>
          <textarea id="custom-vocabulary" rows={5} spellcheck={false} disabled={text === null} value={text ?? ""}
                    onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
          <p class="muted">One per line: people, products, jargon. Up to 50, each up to 40 characters; repeats are left out.</p>
        </div>
        <div class="controls">
          <button type="submit" disabled={saving || text === null}>{saving ? "Saving\u2026" : "Save vocabulary"}</button>
        </div>
      </form>
    </section>
  );
}
