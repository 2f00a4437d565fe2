// The one question before a hosted provider receives meetings without being asked each time: two
// plain answers, the harmless one focused first; Escape leaves the question for the next meeting.
import { useEffect, useRef } from "preact/hooks";

export function AutoSummaryQuestion(props: { provider: string; onAnswer: (always: boolean) => void; onLater: () => void }) {
  const { provider, onAnswer, onLater } = props;
  const dialog = useRef<HTMLDialogElement>(null);
  const onlyWhenAsked = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const d = dialog.current;
    if (!d) return;
    d.showModal();
    onlyWhenAsked.current?.focus();
    return () => d.close();
  }, []);

  return (
    <dialog
      ref={dialog}
      class="confirm"
      aria-labelledby="auto-summary-title"
      aria-describedby="auto-summary-text"
      onCancel={(e) => {
        e.preventDefault();
        onLater();
      }}
    >
      <h2 id="auto-summary-title">Write summaries by themselves?</h2>
      <div class="confirm-text" id="auto-summary-text">
        <p>
          vantiro log can write each meeting{"\u2019"}s summary as soon as its recording stops. Your summaries are
          written by {provider}, so the transcript and your notes of every meeting would be sent there without
          asking you each time.
        </p>
        <p>You can change this later in Settings, under Summary.</p>
      </div>
      <div class="controls">
        <button type="button" class="primary" onClick={() => onAnswer(true)}>
          Summarise every meeting
        </button>
        <button type="button" ref={onlyWhenAsked} onClick={() => onAnswer(false)}>
          Only when I ask
        </button>
      </div>
    </dialog>
  );
}
