// What happens to dictated words before they are typed: the clean-up level (filler words, and at
// medium the summary model when it runs on this computer), voice commands, learning from corrections, the history, and the tone
// for each kind of app. Part of the dictation form; saved with the rest of it.
import { useEffect, useState } from "preact/hooks";
import type { DictationCleanup, DictationSettings, DictationTone } from "../bridge/dictation_commands";
import type { ModelConfig } from "../bridge/meetings_commands";
import { readModelConfig } from "./model_config";

const LEVELS: { value: DictationCleanup; label: string; detail: string }[] = [
  { value: "none", label: "None", detail: "Your words are typed exactly as they were recognised." },
  { value: "light", label: "Light", detail: "Drops hesitations such as \u201Cum\u201D and \u201Cuh\u201D." },
  {
    value: "medium",
    label: "Medium",
    detail: "Also lets your summary model fix punctuation, capitals and self-corrections such as \u201Cno wait\u201D, "
      + "taking at most 12 seconds; otherwise the light clean-up stands.",
  },
];

const PROVIDER_NAMES: Record<string, string> = {
  openai: "OpenAI",
  claude: "Anthropic",
  groq: "Groq",
  openrouter: "OpenRouter",
  ollama: "Ollama",
  "builtin-ai": "The built-in model",
  "custom-openai": "Your custom endpoint",
};

// Whether the summary model runs on this computer, which the AI clean-up insists on: the built-in
// model, or an Ollama model (not a cloud one) on the loopback address.
function runsHere(config: ModelConfig): boolean {
  const provider = config.provider.toLowerCase();
  if (provider === "builtin-ai" || provider === "localllama" || provider === "local-llama") return true;
  if (provider !== "ollama" || config.model.toLowerCase().includes("cloud")) return false;
  try {
    const host = new URL(config.ollamaEndpoint ?? "http://localhost:11434").hostname;
    return host === "localhost" || host === "127.0.0.1" || host === "[::1]" || host === "::1";
  } catch {
    return false;
  }
}

// Which model the medium clean-up would use; when it cannot, what to choose instead.
function cleanupModelLine(config: ModelConfig | null): { text: string; fix: boolean } {
  if (config === null || config.model.trim() === "") return { text: "No summary model is chosen yet.", fix: true };
  const name = (PROVIDER_NAMES[config.provider.toLowerCase()] ?? config.provider) + " \u00B7 " + config.model;
  return runsHere(config)
    ? { text: "Uses " + name + " on this computer.", fix: false }
    : { text: name + " does not run on this computer, so dictations keep the light clean-up.", fix: true };
}

// The categories the back end recognises from the receiving app's name.
const CATEGORIES: { key: string; label: string; apps: string }[] = [
  { key: "work", label: "Work chat", apps: "Slack, Teams, Mattermost" },
  { key: "email", label: "Email", apps: "Mail, Outlook, Thunderbird" },
  { key: "personal", label: "Personal messages", apps: "WhatsApp, Telegram, Signal, Discord" },
  { key: "other", label: "Everything else", apps: "Editors, browsers and other apps" },
];

const TONES: { value: DictationTone; label: string }[] = [
  { value: "natural", label: "Natural" },
  { value: "casual", label: "Casual" },
  { value: "formal", label: "Formal" },
];

// One dictated sentence as each tone would type it.
const SAMPLE: Record<DictationTone, string> = {
  natural: "sounds good, see you then.",
  casual: "sounds good, see you then",
  formal: "Sounds good, see you then.",
};

interface Props {
  form: DictationSettings;
  change: (patch: Partial<DictationSettings>) => void;
}

function Switch({ checked, onChange, label, detail }: {
  checked: boolean;
  onChange: (on: boolean) => void;
  label: string;
  detail: string;
}) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
      <span class="check-text">
        <span>{label}</span>
        <span class="muted">{detail}</span>
      </span>
    </label>
  );
}

export function DictationTextChain({ form, change }: Props) {
  const level = LEVELS.find((l) => l.value === form.cleanup) ?? LEVELS[1];
  // undefined while it is read; the summary section may change it, so it is read again on choosing medium.
  const [summaryModel, setSummaryModel] = useState<ModelConfig | null | undefined>(undefined);
  const medium = form.cleanup === "medium";
  useEffect(() => {
    if (!medium) return;
    readModelConfig().then(setSummaryModel, () => setSummaryModel(null));
  }, [medium]);
  const modelLine = medium && summaryModel !== undefined ? cleanupModelLine(summaryModel) : null;
  const setTone = (key: string, tone: DictationTone) => {
    const styles = { ...form.styles };
    // A category without an entry is natural, so natural is kept as no entry.
    if (tone === "natural") delete styles[key];
    else styles[key] = tone;
    change({ styles });
  };

  return (
    <section class="dictation-text" aria-labelledby="dictation-text-heading">
      <h3 id="dictation-text-heading">Clean-up and tone</h3>
      <p class="muted">What happens to your words between speaking and typing. The word rules know English and German.</p>
      <div class="dictation-text-columns">
        <div class="dictation-text-column">
          <div role="radiogroup" aria-labelledby="dictation-cleanup-label" aria-describedby="dictation-cleanup-detail"
               class="dictation-cleanup">
            <span class="field-label" id="dictation-cleanup-label">Clean-up</span>
            <div class="segmented">
              {LEVELS.map((l) => (
                <label key={l.value} class={form.cleanup === l.value ? "selected" : ""}>
                  <input type="radio" name="dictation-cleanup" value={l.value} checked={form.cleanup === l.value}
                         onChange={() => change({ cleanup: l.value })} />
                  {l.label}
                </label>
              ))}
            </div>
            <p class="muted" id="dictation-cleanup-detail" aria-live="polite">{level.detail}</p>
            {modelLine !== null && (
              <p class={"cleanup-model" + (modelLine.fix ? " warn" : "")} aria-label="Clean-up model">
                {modelLine.text}
                {modelLine.fix && <> Choose the built-in model or a local Ollama model under <a href="#summary-heading">Summary model</a>.</>}
              </p>
            )}
          </div>
          <div class="switches">
            <Switch checked={form.voiceCommands} onChange={(voiceCommands) => change({ voiceCommands })}
                    label="Voice commands"
                    detail={"Say \u201Ccomma\u201D, \u201Cnew line\u201D or \u201Cscratch that\u201D to punctuate and correct as you go."} />
            <Switch checked={form.learnCorrections} onChange={(learnCorrections) => change({ learnCorrections })}
                    label="Learn from my corrections"
                    detail="When you correct a dictation in the history, the same words come out right next time." />
            <Switch checked={form.saveHistory} onChange={(saveHistory) => change({ saveHistory })}
                    label="Keep a history of dictations"
                    detail="Earlier dictations stay on this computer to copy or paste again." />
          </div>
        </div>
        <fieldset class="dictation-tones">
          <legend>Tone by app</legend>
          <p class="muted">Casual leaves off the closing full stop; formal starts with a capital and ends with one.</p>
          {CATEGORIES.map((c) => {
            const tone = form.styles[c.key] ?? "natural";
            return (
              <div key={c.key} class="tone-row">
                <span class="tone-app">
                  <label for={"dictation-tone-" + c.key}>{c.label}</label>
                  <span class="muted" id={"dictation-tone-" + c.key + "-apps"}>{c.apps}</span>
                </span>
                <select id={"dictation-tone-" + c.key} value={tone} aria-describedby={"dictation-tone-" + c.key + "-apps"}
                        onChange={(e) => setTone(c.key, (e.currentTarget as HTMLSelectElement).value as DictationTone)}>
                  {TONES.map((t) => <option key={t.value} value={t.value}>{t.label}</option>)}
                </select>
                <q class="tone-sample" aria-label={c.label + " example"}>{SAMPLE[tone]}</q>
              </div>
            );
          })}
        </fieldset>
      </div>
    </section>
  );
}
