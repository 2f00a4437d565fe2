// The overlay window's page: a small pill while the user speaks and the take is transcribed, a
// card for a result that was not pasted or an error. It follows the dictation events sent to its
// window and asks for the status when it loads and every 1.5 s, taking the answer when it differs.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { DictationStatus } from "../bridge/dictation_commands";
import type { EventStream } from "../bridge/event_stream";
import { barHeights, elapsed, newestWords } from "./pill_words";

const POLL_MS = 1500;
const CARD_DISMISS_MS = 12_000;
const IDLE: DictationStatus = { state: "idle" };

function sameStatus(a: DictationStatus, b: DictationStatus): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function usePillState(events: EventStream) {
  const [status, setStatus] = useState<DictationStatus>(IDLE);
  const [partial, setPartial] = useState("");
  const [level, setLevel] = useState(0);
  const current = useRef(status);

  const take = (next: DictationStatus) => {
    if (sameStatus(current.current, next)) return;
    current.current = next;
    setStatus(next);
    if (next.state === "idle" || next.state === "starting") setPartial("");
    if (next.state !== "listening") setLevel(0);
  };

  useEffect(() => {
    const ask = () => {
      invoke("dictation_status").then(
        (answer) => {
          if (answer && typeof answer === "object" && typeof answer.state === "string") take(answer);
        },
        // Until the dictation answers, the events alone drive the page.
        () => undefined,
      );
    };
    const offs = [
      events.on("dictation-status", (s) => {
        if (s && typeof s === "object" && typeof s.state === "string") take(s);
      }),
      events.on("dictation-partial", (text) => {
        if (typeof text === "string") setPartial(text);
      }),
      events.on("dictation-level", (l) => {
        if (typeof l === "number" && Number.isFinite(l)) setLevel(l);
      }),
      events.onConnected(ask),
    ];
    ask();
    const timer = setInterval(ask, POLL_MS);
    return () => {
      clearInterval(timer);
      for (const off of offs) off();
    };
  }, [events]);

  return { status, partial, level };
}

function useClock(running: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, [running]);
  return now;
}

const STATE_LABEL: Record<string, string> = {
  starting: "Starting…",
  listening: "Listening",
  working: "Transcribing…",
};

function Pill(props: { status: DictationStatus; partial: string; level: number }) {
  const { status, partial, level } = props;
  const listening = status.state === "listening";
  const now = useClock(listening && typeof status.startedAt === "number");
  const [cancelling, setCancelling] = useState(false);
  const words = listening || status.state === "working" ? newestWords(partial) : "";
  const label = status.editing && listening ? "Listening for your edit" : STATE_LABEL[status.state] ?? "Dictation";

  const cancel = () => {
    setCancelling(true);
    // The status that follows a cancel hides the pill; a refused call leaves it as it is.
    invoke("dictation_cancel").then(
      () => undefined,
      () => setCancelling(false),
    );
  };

  return (
    <div class={"pill " + status.state} role="group" aria-label="Dictation">
      <span class="visually-hidden" role="status">
        {label}
      </span>
      {status.state === "starting" ? (
        <span class="dots" aria-hidden="true">
          <span />
          <span />
          <span />
        </span>
      ) : (
        <span
          class="bars"
          role="meter"
          aria-label="Microphone level"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round((barHeights(level, listening)[3] ?? 0) * 100)}
        >
          {barHeights(level, listening).map((h, i) => (
            <span key={i} style={{ transform: "scaleY(" + h.toFixed(3) + ")" }} />
          ))}
        </span>
      )}
      <span class={"words" + (words ? "" : " label")} aria-hidden="true">
        <span>{words || label}</span>
      </span>
      {listening && typeof status.startedAt === "number" && (
        <span class="timer" aria-label="Time listening">
          {elapsed(status.startedAt, now)}
        </span>
      )}
      <button type="button" class="esc" onClick={cancel} disabled={cancelling} aria-label="Cancel dictation" title="Cancel (Esc)">
        esc
      </button>
    </div>
  );
}

function cardTitle(status: DictationStatus): string {
  if (status.state === "error") return "Dictation didn't work";
  if (status.delivery === "copied") return "Copied to the clipboard";
  if (status.delivery === "manual") return "Ready to paste";
  return "Your dictation";
}

function cardHint(status: DictationStatus): string {
  if (status.state === "error") return "Press your dictation shortcut to try again.";
  if (status.delivery === "copied") return "Paste it with Ctrl+V where you want it.";
  // The text could not be typed for the user, but it is on the clipboard already.
  if (status.delivery === "manual")
    return "It couldn't be pasted into your window, so it's on the clipboard. Press Ctrl+V where you want it.";
  return "Copy it, then paste it where you want it.";
}

function Card(props: { status: DictationStatus }) {
  const { status } = props;
  const [held, setHeld] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const text = status.text ?? "";

  useEffect(() => {
    if (held) return;
    const timer = setTimeout(() => {
      invoke("dictation_dismiss").then(
        () => undefined,
        () => undefined,
      );
    }, CARD_DISMISS_MS);
    return () => clearTimeout(timer);
  }, [held, status]);

  const run = (p: Promise<unknown>, done?: () => void) =>
    p.then(
      () => {
        setProblem(null);
        done?.();
      },
      (e) => setProblem(messageOf(e)),
    );

  return (
    <section
      class={"card " + status.state}
      aria-labelledby="pill-card-title"
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocusIn={() => setHeld(true)}
      onFocusOut={() => setHeld(false)}
    >
      <h1 id="pill-card-title">{cardTitle(status)}</h1>
      {text !== "" && <p class="text">{text}</p>}
      {status.message && <p class="message">{status.message}</p>}
      <p class="hint">{status.notice ?? cardHint(status)}</p>
      {problem && (
        <p class="message problem" role="alert">
          {problem}
        </p>
      )}
      <div class="actions">
        {text !== "" && (
          <button type="button" class="primary" onClick={() => run(invoke("dictation_copy", { text }), () => setCopied(true))}>
            {copied ? "Copied" : "Copy"}
          </button>
        )}
        <button type="button" onClick={() => run(invoke("dictation_dismiss"))}>
          Dismiss
        </button>
      </div>
    </section>
  );
}

export function PillPage(props: { events: EventStream }) {
  const { status, partial, level } = usePillState(props.events);
  if (status.state === "idle") return <div class="stage" />;
  return (
    <div class="stage">
      {status.state === "result" || status.state === "error" ? (
        // A new result or error starts afresh: no copy mark or refusal of the one before.
        <Card key={JSON.stringify(status)} status={status} />
      ) : (
        <Pill status={status} partial={partial} level={level} />
      )}
    </div>
  );
}
