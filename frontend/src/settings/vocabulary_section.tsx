// Words and names speech recognition should favour, one per line, stored as they are typed; once
// the field is left it shows the list as it was kept.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { useFirstRead } from "../ui/first_draw";
import { type Notice, NoticeBar } from "../ui/notice";
import { SaveMark, useAutosave } from "./autosave";

const termsOf = (text: string) => text.split("\n").filter((t) => t.trim() !== "");

export function VocabularySection() {
  const [text, setText] = useState<string | null>(null);
  // The list as the last save kept it, shown once the field is left.
  const kept = useRef<string[] | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  useFirstRead(text !== null);

  useEffect(() => {
    invoke("api_get_custom_vocabulary").then(
      (terms) => setText(terms.join("\n")),
      (error) => {
        setText("");
        setNotice({ kind: "error", text: "Could not read the vocabulary: " + messageOf(error) });
      },
    );
  }, []);

  const saver = useAutosave(async (value: string, latest) => {
    const stored = await invoke("api_save_custom_vocabulary", { terms: termsOf(value) });
    if (latest()) kept.current = stored;
    return "Saved: " + stored.length + (stored.length === 1 ? " term" : " terms");
  });

  const leave = async () => {
    await saver.flush();
    if (kept.current !== null) setText(kept.current.join("\n"));
    kept.current = null;
  };

  return (
    <section class="card" aria-labelledby="vocabulary-heading">
      <h2 id="vocabulary-heading">Vocabulary</h2>
      <SaveMark state={saver.state} />
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Vocabulary notice" />
      <div class="field">
        <label for="custom-vocabulary">Words and names to recognise</label>
        <textarea id="custom-vocabulary" rows={5} spellcheck={false} disabled={text === null} value={text ?? ""}
                  onInput={(e) => {
                    const value = (e.currentTarget as HTMLTextAreaElement).value;
                    setText(value);
                    saver.later(value);
                  }}
                  onBlur={() => void leave()} />
        <p class="muted">One per line: people, products, jargon. Up to 50, each up to 40 characters; repeats are left out.</p>
      </div>
    </section>
  );
}
