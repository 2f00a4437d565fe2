// One engine's models: each with its state on disk and what can be done with it now.
import { useState } from "preact/hooks";
import { DownloadProgress } from "./download_progress";
import { ENGINE_NAMES, type Engine, isAvailable, type SpeechModel, type SpeechModels, statusWords } from "./speech_models";

function details(model: SpeechModel): string {
  const parts = [model.size_mb + " MB"];
  // Whisper rates accuracy and speed apart; Parakeet's one label says what the model is best at.
  if (!("accuracy" in model)) parts.push(model.speed);
  else {
    if (model.accuracy !== "Unknown") parts.push("accuracy: " + model.accuracy.toLowerCase());
    if (model.speed !== "Unknown") parts.push("speed: " + model.speed.toLowerCase());
  }
  return parts.join(" \u00b7 ");
}

function ModelRow({ model, engine, state }: { model: SpeechModel; engine: Engine; state: SpeechModels }) {
  const [confirming, setConfirming] = useState(false);
  const name = model.name;
  const download = state.downloads[name];
  const busy = state.busy[name];
  const inUse = state.current === name;
  const available = isAvailable(model.status);
  const damaged = typeof model.status === "object" && "Corrupted" in model.status;

  let actions;
  if (download) {
    actions = <DownloadProgress name={name} state={download} cancelling={busy === "cancelling"} onCancel={() => void state.cancel(name)} />;
  } else if (confirming) {
    actions = (
      <div class="controls confirm" role="group" aria-label={"Delete " + name + "?"}>
        <span>Delete {name} from this computer?</span>
        <button type="button" class="danger" aria-label={"Yes, delete " + name}
                onClick={() => { setConfirming(false); void state.remove(name); }}>
          Yes, delete
        </button>
        <button type="button" aria-label={"Keep " + name} onClick={() => setConfirming(false)}>
          Keep
        </button>
      </div>
    );
  } else {
    actions = (
      <div class="controls">
        {!available && (
          <button type="button" class="primary" aria-label={(damaged ? "Download again " : "Download ") + name}
                  disabled={busy !== undefined} onClick={() => void state.download(name)}>
            {damaged ? "Download again" : "Download"}
          </button>
        )}
        {available && !inUse && (
          <button type="button" aria-label={"Use " + name} disabled={busy !== undefined} onClick={() => void state.use(name)}>
            {busy === "loading" ? "Loading\u2026" : "Use"}
          </button>
        )}
        {(available || damaged) && (
          <button type="button" class="danger" aria-label={"Delete " + name} disabled={busy !== undefined}
                  onClick={() => setConfirming(true)}>
            {busy === "deleting" ? "Deleting\u2026" : "Delete"}
          </button>
        )}
      </div>
    );
  }

  return (
    <li class="model" aria-label={ENGINE_NAMES[engine] + " model " + name}>
      <div class="model-info">
        <div class="model-head">
          <strong>{name}</strong>
          <span class={"badge" + (available ? " ok" : "")}>{download ? "Downloading" : statusWords(model.status)}</span>
          {inUse && <span class="badge current">In use</span>}
        </div>
        <p class="muted">{model.description}</p>
        <p class="muted">{details(model)}</p>
      </div>
      {actions}
    </li>
  );
}

export function SpeechModelList({ engine, state }: { engine: Engine; state: SpeechModels }) {
  if (state.models === null) return <p class="muted" role="status">Looking for {ENGINE_NAMES[engine]} models{"\u2026"}</p>;
  return (
    <ul class="models" aria-label={ENGINE_NAMES[engine] + " model list"}>
      {state.models.map((m) => <ModelRow key={m.name} model={m} engine={engine} state={state} />)}
    </ul>
  );
}
