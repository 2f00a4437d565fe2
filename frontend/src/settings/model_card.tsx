// One model as every model list of the settings page shows it: its name and state, what it does in
// plain words, its facts (size first), and one row of actions, its delete question or its download.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

// "764 MB", "2.9 GB": sizes as a person reads them.
export function sizeWords(mb: number): string {
  return mb < 1000 ? Math.round(mb) + " MB" : (mb / 1024).toFixed(1) + " GB";
}

export type BadgeTone = "ok" | "current" | "warn" | "plain";

export interface Badge {
  text: string;
  tone: BadgeTone;
}

export interface ModelAction {
  text: string;
  // The accessible name: the visible text and the model's name.
  label: string;
  onClick: () => void;
  primary?: boolean;
  disabled?: boolean;
}

export interface ModelRemoval {
  // Asked before anything is deleted, such as "Delete Whisper Base from this computer?".
  question: string;
  onConfirm: () => void;
  disabled?: boolean;
  // Shown on the button while the delete runs.
  deleting?: boolean;
}

export function ModelCard(props: {
  label: string;
  name: string;
  badges: Badge[];
  description: string;
  facts: string[];
  // The actions, or the running download in their place.
  children: ComponentChildren;
}) {
  const { label, name, badges, description, facts, children } = props;
  return (
    <li class="model" aria-label={label}>
      <div class="model-info">
        <div class="model-head">
          <strong>{name}</strong>
          {badges.map((b) => <span key={b.text} class={"badge " + b.tone}>{b.text}</span>)}
        </div>
        {description !== "" && <p class="model-about">{description}</p>}
        {facts.length > 0 && (
          <p class="model-facts">{facts.map((f) => <span key={f}>{f}</span>)}</p>
        )}
      </div>
      {children}
    </li>
  );
}

// The buttons of one model, all of one size, with Delete last; Delete asks first.
export function ModelActions({ name, actions, removal }: { name: string; actions: ModelAction[]; removal?: ModelRemoval | undefined }) {
  const [confirming, setConfirming] = useState(false);
  if (removal && confirming) {
    return (
      <div class="model-confirm" role="group" aria-label={"Delete " + name + "?"}>
        <span>{removal.question}</span>
        <div class="model-actions">
          <button type="button" class="danger" aria-label={"Yes, delete " + name}
                  onClick={() => { setConfirming(false); removal.onConfirm(); }}>
            Yes, delete
          </button>
          <button type="button" aria-label={"Keep " + name} onClick={() => setConfirming(false)}>Keep</button>
        </div>
      </div>
    );
  }
  if (actions.length === 0 && !removal) return null;
  return (
    <div class="model-actions">
      {actions.map((a) => (
        <button key={a.label} type="button" class={a.primary ? "primary" : undefined} aria-label={a.label}
                disabled={a.disabled} onClick={a.onClick}>
          {a.text}
        </button>
      ))}
      {removal && (
        <button type="button" class="danger" aria-label={"Delete " + name} disabled={removal.disabled}
                onClick={() => setConfirming(true)}>
          {removal.deleting ? "Deleting\u2026" : "Delete"}
        </button>
      )}
    </div>
  );
}
