// What the chosen summary model means, under the choice: a built-in model's state on this computer
// and its facts, with the best downloaded one offered when the chosen one is not there; how much
// of a meeting an Ollama model reads at once.
import { useEffect, useRef, useState } from "preact/hooks";
import { useFirstRead } from "../ui/first_draw";
import { invoke, messageOf } from "../bridge/client";
import type { BuiltinModelInfo } from "../bridge/builtin_model_commands";
import "../bridge/builtin_model_commands";
import "../bridge/settings_commands";
import { meetingLengthWords } from "./builtin_model_words";
import { downloadFailureWords } from "./download_failure";
import { builtinModelFacts } from "./builtin_models_section";
import { readModelConfig } from "./model_config";
import type { ListedModel } from "./summary_model_choice";

// The part of an Ollama model's window that summaries keep for their instructions.
const OLLAMA_RESERVE = 300;

export function ollamaContextWords(tokens: number): string {
  const size = "Reads up to " + tokens.toLocaleString("en-US") + " tokens at once: ";
  const length = meetingLengthWords(tokens, OLLAMA_RESERVE);
  return length === null ? size + "meetings are summarised in parts."
    : size + length + " are summarised in one pass, longer ones in parts.";
}

function missingWords(name: string, model: BuiltinModelInfo | null): string {
  if (model === null) return name + " is not one of the built-in models.";
  const shown = model.display_name;
  switch (model.status.type) {
    case "downloading": return shown + " is being downloaded: summaries use it once it is on this computer.";
    case "download_failed":
      return shown + " is chosen, but it is not on this computer: its last download failed. " +
        downloadFailureWords(model.status.Error) + " Download it again under More models below.";
    case "corrupted":
    case "error": return shown + " is chosen, but its file on this computer is damaged: download it again under More models below.";
    default: return shown + " is chosen, but it is not on this computer yet: download it under More models below.";
  }
}

interface Builtin {
  // The name asked about.
  name: string;
  model: BuiltinModelInfo | null;
  // The downloaded model summaries would best use instead, when the chosen one is not there.
  instead: BuiltinModelInfo | null;
}

function BuiltinFacts({ model, listed, onUse }: { model: string; listed: ListedModel[] | null; onUse: (name: string) => void }) {
  const [found, setFound] = useState<Builtin | null>(null);
  const [asked, setAsked] = useState(false);
  useFirstRead(asked);
  const turn = useRef(0);
  // Asked again whenever the list changes: a download or a delete may have changed the answer.
  useEffect(() => {
    const mine = ++turn.current;
    void (async () => {
      try {
        const info = await invoke("builtin_ai_get_model_info", { modelName: model });
        let instead: BuiltinModelInfo | null = null;
        if (info?.status.type !== "available") {
          const best = await invoke("builtin_ai_get_available_summary_model");
          if (best !== null && best !== model) instead = await invoke("builtin_ai_get_model_info", { modelName: best });
        }
        if (mine === turn.current) setFound({ name: model, model: info, instead });
      } catch {
        // The catalogue below says what went wrong with the built-in models.
        if (mine === turn.current) setFound(null);
      }
      setAsked(true);
    })();
  }, [model, listed]);

  if (found === null || found.name !== model) return null;
  const { model: info, instead } = found;
  if (info !== null && info.status.type === "available") {
    return (
      <div class="chosen-model" aria-label="About the chosen model">
        <p class="model-facts">{["On this computer", ...builtinModelFacts(info)].map((f) => <span key={f}>{f}</span>)}</p>
      </div>
    );
  }
  return (
    <div class="chosen-model missing" role="note" aria-label="About the chosen model">
      <p>{missingWords(model, info)}</p>
      {instead !== null && (
        <button type="button" onClick={() => onUse(instead.name)}>{"Use " + instead.display_name + " instead"}</button>
      )}
    </div>
  );
}

// Asked of the server the list came from: the stored address, not one still being typed.
function OllamaFacts({ model, listed }: { model: string; listed: ListedModel[] }) {
  const [tokens, setTokens] = useState<number | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // The page is drawn once the answer is there, so that it does not push the page down later.
  const [asked, setAsked] = useState(false);
  useFirstRead(asked);
  useEffect(() => {
    let current = true;
    setTokens(null);
    setProblem(null);
    // A name typed into the field settles first.
    const timer = setTimeout(() => {
      void (async () => {
        try {
          const endpoint = (await readModelConfig())?.ollamaEndpoint ?? null;
          const size = await invoke("get_ollama_model_context", { modelName: model, endpoint });
          if (current) setTokens(size);
        } catch (e) {
          if (current) setProblem(messageOf(e));
        }
        if (current) setAsked(true);
      })();
    }, 300);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [model, listed]);
  if (problem !== null) {
    return <p class="chosen-model missing" role="note" aria-label="About the chosen model">{problem}</p>;
  }
  if (tokens === null) return null;
  return <p class="muted chosen-model" aria-label="About the chosen model">{ollamaContextWords(tokens)}</p>;
}

// `listed`: the provider's models as the choice shows them. An Ollama model the server does not
// hold gets no words: its window would be a guess from its name.
export function ChosenModelFacts({ provider, model, listed, onUse }: {
  provider: string;
  model: string;
  listed: ListedModel[] | null;
  onUse: (name: string) => void;
}) {
  if (model === "") return null;
  if (provider === "builtin-ai") return <BuiltinFacts model={model} listed={listed} onUse={onUse} />;
  if (provider === "ollama" && listed !== null && listed.some((m) => m.id === model)) {
    return <OllamaFacts model={model} listed={listed} />;
  }
  return null;
}
