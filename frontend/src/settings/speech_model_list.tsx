// One engine's models: each with its state on disk and what can be done with it now. A catalogue
// of many models: none of their buttons is the view's primary action.
import { DownloadProgress } from "./download_progress";
import { type Badge, ModelActions, ModelCard, sizeWords } from "./model_card";
import { speechModelAbout, speechModelLanguages, speechModelName } from "./speech_model_names";
import { ENGINE_NAMES, type Engine, isAvailable, type SpeechModel, type SpeechModels, statusWords } from "./speech_models";

function facts(engine: Engine, model: SpeechModel): string[] {
  const parts = [sizeWords(model.size_mb), speechModelLanguages(engine, model.name)];
  // Whisper rates accuracy and speed; what Parakeet's one label says is in the model's words.
  if ("accuracy" in model) {
    if (model.accuracy !== "Unknown") parts.push("accuracy: " + model.accuracy.toLowerCase());
    if (model.speed !== "Unknown") parts.push("speed: " + model.speed.toLowerCase());
  }
  return parts;
}

function ModelRow({ model, engine, state }: { model: SpeechModel; engine: Engine; state: SpeechModels }) {
  const id = model.name;
  const name = speechModelName(engine, id);
  const download = state.downloads[id];
  const busy = state.busy[id];
  const inUse = state.current === id;
  const available = isAvailable(model.status);
  const damaged = typeof model.status === "object" && "Corrupted" in model.status;
  const failed = typeof model.status === "object" && "Error" in model.status;

  // Why this page's last download of the model failed, until it is tried again.
  const failure = download || available ? undefined : state.failures[id];

  const badges: Badge[] = [
    download ? { text: "Downloading", tone: "plain" }
    : failure !== undefined ? { text: "Download failed", tone: "warn" }
    : { text: statusWords(model.status), tone: available ? "ok" : damaged || failed ? "warn" : "plain" },
  ];
  if (inUse) badges.push({ text: "In use", tone: "current" });

  return (
    <ModelCard label={name} name={name} badges={badges}
               description={speechModelAbout(engine, id, model.description)} facts={facts(engine, model)}>
      {download ? (
        <DownloadProgress name={name} state={download} cancelling={busy === "cancelling"} onCancel={() => void state.cancel(id)} />
      ) : failure !== undefined ? (
        <div class="model-failed" role="alert" aria-label={"Download problem of " + name}>
          <p>{failure}</p>
          <ModelActions
            name={name}
            actions={[{
              text: "Retry", label: "Retry the download of " + name,
              disabled: busy !== undefined, onClick: () => void state.retry(id),
            }]}
            removal={damaged ? {
              question: "Delete " + name + " from this computer?", onConfirm: () => void state.remove(id),
              disabled: busy !== undefined, deleting: busy === "deleting",
            } : undefined}
          />
        </div>
      ) : (
        <ModelActions
          name={name}
          actions={[
            ...(!available ? [{
              text: damaged ? "Download again" : "Download", label: (damaged ? "Download again " : "Download ") + name,
              disabled: busy !== undefined, onClick: () => void state.download(id),
            }] : []),
            ...(available && !inUse ? [{
              text: busy === "loading" ? "Loading\u2026" : "Use", label: "Use " + name,
              disabled: busy !== undefined, onClick: () => void state.use(id),
            }] : []),
          ]}
          removal={available || damaged ? {
            question: "Delete " + name + " from this computer?", onConfirm: () => void state.remove(id),
            disabled: busy !== undefined, deleting: busy === "deleting",
          } : undefined}
        />
      )}
    </ModelCard>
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
