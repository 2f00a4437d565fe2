// Questions about the meeting, answered by the chosen model from its transcript and summary. The
// conversation lives in the page: each question goes out with the turns before it.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { ChatTurn } from "../bridge/meetings_commands";
import { Markdown } from "../ui/markdown";
import { chosenModel } from "./model_choice";
import { isCancelled, ModelProblem } from "./model_problem";

export function AskMeeting({ meetingId }: { meetingId: string }) {
  const [turns, setTurns] = useState<ChatTurn[]>([]);
  const [question, setQuestion] = useState("");
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [stopped, setStopped] = useState(false);

  const ask = async (e: Event) => {
    e.preventDefault();
    const asked = question.trim();
    if (asked === "" || asking) return;
    const history = turns;
    setTurns([...history, { role: "user", content: asked }]);
    setQuestion("");
    setAsking(true);
    setError(null);
    setStopped(false);
    try {
      const choice = await chosenModel();
      const answer = await invoke("api_ask_meeting", { ...choice, meetingId, question: asked, history });
      setTurns((t) => [...t, { role: "assistant", content: answer }]);
    } catch (err) {
      setTurns(history);
      setQuestion(asked);
      const raw = messageOf(err);
      if (isCancelled(raw)) setStopped(true);
      else setError(raw);
    } finally {
      setAsking(false);
    }
  };

  const stop = async () => {
    try {
      await invoke("api_cancel_meeting_task", { meetingId, task: "question" });
    } catch (err) {
      setError(messageOf(err));
    }
  };

  return (
    <div class="ask-meeting">
      {turns.length === 0 && <p class="muted">Ask what was said or decided; the answer comes from the transcript and the summary.</p>}
      {turns.length > 0 && (
        <ol class="conversation" aria-label="Questions and answers">
          {turns.map((turn, i) => (
            <li key={i} class={"turn " + turn.role}>
              <span class="who">{turn.role === "user" ? "You asked" : "Answer"}</span>
              {turn.role === "user" ? (
                <p>{turn.content}</p>
              ) : (
                <article aria-label="Answer">
                  <Markdown text={turn.content} headingsFrom={3} />
                </article>
              )}
            </li>
          ))}
        </ol>
      )}
      <p class="muted" role="status" aria-label="Question state">
        {asking ? "Looking for the answer\u2026" : stopped ? "Stopped. Your question is back in the box." : ""}
      </p>
      {error && <ModelProblem lead="No answer:" raw={error} />}
      <form class="ask" onSubmit={ask}>
        <div class="field">
          <label for="question">Your question</label>
          <textarea
            id="question"
            rows={2}
            value={question}
            disabled={asking}
            onInput={(e) => setQuestion(e.currentTarget.value)}
            onKeyDown={(e) => {
              // Enter asks, Shift+Enter starts a new line.
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                e.currentTarget.form?.requestSubmit();
              }
            }}
          />
        </div>
        <div class="controls">
          <button type="submit" class="primary" disabled={asking || question.trim() === ""}>
            Ask
          </button>
          {asking && (
            <button type="button" onClick={() => void stop()}>
              Stop
            </button>
          )}
        </div>
      </form>
    </div>
  );
}
