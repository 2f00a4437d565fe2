// Speaker models: the switch that tells speakers apart after a meeting, the model in use with a
// way to free the memory it holds, and the diarization models with their download, cancel, delete
// and the choice of the one in use.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { DiarizationModelInfo, DiarizationModelStatus } from "../bridge/diarization_commands";
import type { EventStream } from "../bridge/event_stream";
import { type Notice, NoticeBar } from "../ui/notice";
import { downloadFailureWords } from "./download_failure";
import { DownloadProgress } from "./download_progress";
import { MoreModels } from "./more_models";
import { type Badge, ModelActions, ModelCard } from "./model_card";
import { speakerModelAbout, speakerModelFacts, speakerModelName } from "./speaker_model_words";
import type { Busy, DownloadState } from "./speech_models";

const CANCELLED = "Download cancelled by user";
const STAGES: Record<string, string> = { model: "model", segmentation: "speech finder", embedding: "voice model" };

interface Download extends DownloadState {
  stage: string;
}

function statusWords(status: DiarizationModelStatus): string {
  switch (status.kind) {
    case "available": return "On this computer";
    case "missing": return "Not downloaded";
    case "downloading": return "Downloading";
    case "corrupted": return "Incomplete or damaged";
    case "error": return "Download failed";
  }
}

function without<T>(all: Record<string, T>, key: string): Record<string, T> {
  const next = { ...all };
  delete next[key];
  return next;
}

function ModelRow(props: {
  model: DiarizationModelInfo;
  current: boolean;
  download: Download | undefined;
  busy: Busy | undefined;
  onDownload: () => void;
  onCancel: () => void;
  onUse: () => void;
  onDelete: () => void;
}) {
  const { model, current, download, busy } = props;
  const name = speakerModelName(model);
  const available = model.status.kind === "available";
  const damaged = model.status.kind === "corrupted";
  const downloading = download !== undefined || model.status.kind === "downloading";
  const badges: Badge[] = [
    download
      ? { text: "Downloading " + (STAGES[download.stage] ?? download.stage), tone: "plain" }
      : { text: statusWords(model.status), tone: available ? "ok" : damaged || model.status.kind === "error" ? "warn" : "plain" },
  ];
  if (current) badges.push({ text: "In use", tone: "current" });
  if (model.is_default) badges.push({ text: "Recommended", tone: "plain" });
  const state = download ?? { progress: 0, doneMb: 0, totalMb: model.size_mb, speedMbps: null, stage: "model" };
  return (
    <ModelCard label={name} name={name} badges={badges} description={speakerModelAbout(model)}
               facts={speakerModelFacts(model)}>
      {downloading ? (
        <DownloadProgress name={name} state={state} cancelling={busy === "cancelling"} onCancel={props.onCancel} />
      ) : (
        <ModelActions
          name={name}
          actions={[
            ...(!available ? [{
              text: damaged ? "Download again" : "Download", label: (damaged ? "Download again " : "Download ") + name,
              primary: true, disabled: busy !== undefined, onClick: props.onDownload,
            }] : []),
            ...(available && !current ? [{
              text: busy === "loading" ? "Loading\u2026" : "Use", label: "Use " + name,
              disabled: busy !== undefined, onClick: props.onUse,
            }] : []),
          ]}
          removal={available || damaged ? {
            question: "Delete " + name + " from this computer?", onConfirm: props.onDelete,
            disabled: busy !== undefined, deleting: busy === "deleting",
          } : undefined}
        />
      )}
    </ModelCard>
  );
}

export function DiarizationSection({ events }: { events: EventStream }) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [models, setModels] = useState<DiarizationModelInfo[] | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [downloads, setDownloads] = useState<Record<string, Download>>({});
  const [busy, setBusy] = useState<Record<string, Busy>>({});
  const [freeing, setFreeing] = useState(false);

  const nameOf = useCallback((id: string) => {
    const model = models?.find((m) => m.id === id);
    return model ? speakerModelName(model) : id;
  }, [models]);
  const mark = (id: string, state: Busy | null) => setBusy((all) => (state ? { ...all, [id]: state } : without(all, id)));

  const refresh = useCallback(async () => {
    try {
      await invoke("diarization_init");
      const [found, loaded, on] = await Promise.all([
        invoke("diarization_get_models"),
        invoke("diarization_get_current_model"),
        invoke("diarization_is_enabled"),
      ]);
      setModels(found);
      setCurrent(loaded);
      setEnabled(on);
    } catch (error) {
      setModels((m) => m ?? []);
      setNotice({ kind: "error", text: "Could not list the speaker models: " + messageOf(error) });
    }
  }, []);

  useEffect(() => {
    const offs = [
      events.on("diarization-model-download-progress", (p) => {
        setDownloads((all) => ({
          ...all,
          [p.modelId]: { progress: p.progress, doneMb: p.downloaded_mb, totalMb: p.total_mb, speedMbps: p.speed_mbps, stage: p.stage },
        }));
      }),
      events.on("diarization-model-download-complete", (p) => {
        setDownloads((all) => without(all, p.modelId));
        void refresh();
      }),
      events.on("diarization-model-download-error", (p) => {
        setDownloads((all) => without(all, p.modelId));
        void refresh();
      }),
      // A load started anywhere (another page, the default model's set-up) shows on its card.
      events.on("diarization-model-loading-started", (p) => setBusy((all) => (all[p.modelId] ? all : { ...all, [p.modelId]: "loading" }))),
      events.on("diarization-model-loading-completed", (p) => {
        setBusy((all) => (all[p.modelId] === "loading" ? without(all, p.modelId) : all));
        void refresh();
      }),
      events.on("diarization-model-loading-failed", (p) => {
        setBusy((all) => (all[p.modelId] === "loading" ? without(all, p.modelId) : all));
        setNotice({ kind: "error", text: p.error });
        void refresh();
      }),
      events.onConnected((again) => {
        if (again) void refresh();
      }),
    ];
    void refresh();
    return () => offs.forEach((off) => off());
  }, [events, refresh]);

  const download = async (id: string) => {
    const size = models?.find((m) => m.id === id)?.size_mb ?? 0;
    setDownloads((all) => ({ ...all, [id]: { progress: 0, doneMb: 0, totalMb: size, speedMbps: null, stage: "model" } }));
    try {
      await invoke("diarization_download_model", { modelId: id });
      setNotice({ kind: "info", text: nameOf(id) + " is downloaded." });
    } catch (error) {
      const text = messageOf(error);
      if (text.endsWith(CANCELLED)) setNotice({ kind: "info", text: "The download of " + nameOf(id) + " was cancelled." });
      else setNotice({ kind: "error", text: nameOf(id) + " was not downloaded. " + downloadFailureWords(text), details: text });
    } finally {
      setDownloads((all) => without(all, id));
      await refresh();
    }
  };

  const cancel = async (id: string) => {
    mark(id, "cancelling");
    try {
      await invoke("diarization_cancel_download", { modelId: id });
    } catch (error) {
      setNotice({ kind: "error", text: "Could not cancel the download: " + messageOf(error) });
    } finally {
      mark(id, null);
    }
  };

  const use = async (id: string) => {
    mark(id, "loading");
    try {
      await invoke("diarization_load_model", { modelId: id });
      setCurrent(id);
      setNotice({ kind: "info", text: nameOf(id) + " is in use." });
    } catch (error) {
      setNotice({ kind: "error", text: messageOf(error) });
    } finally {
      mark(id, null);
      await refresh();
    }
  };

  const remove = async (id: string) => {
    mark(id, "deleting");
    try {
      await invoke("diarization_delete_model", { modelId: id });
      setNotice({ kind: "info", text: nameOf(id) + " was deleted." });
    } catch (error) {
      setNotice({ kind: "error", text: messageOf(error) });
    } finally {
      mark(id, null);
      await refresh();
    }
  };

  // The model leaves memory; the next run loads the chosen one again.
  const free = async () => {
    const was = current;
    setFreeing(true);
    try {
      await invoke("diarization_unload_model");
      setCurrent(null);
      setNotice({ kind: "info", text: "The memory is freed. " + (was !== null ? nameOf(was) : "The speaker model") +
                                      " is loaded again the next time speakers are told apart." });
    } catch (error) {
      setNotice({ kind: "error", text: "The memory could not be freed: " + messageOf(error) });
    } finally {
      setFreeing(false);
      await refresh();
    }
  };

  const toggle = async (on: boolean) => {
    setEnabled(on);
    try {
      await invoke("diarization_set_enabled", { enabled: on });
    } catch (error) {
      setNotice({ kind: "error", text: messageOf(error) });
      setEnabled(await invoke("diarization_is_enabled").catch(() => !on));
    }
  };

  const anyAvailable = models?.some((m) => m.status.kind === "available") ?? false;

  return (
    <section class="card" aria-labelledby="diarization-heading">
      <h2 id="diarization-heading">Speaker models</h2>
      <p class="muted">These models tell the speakers of a meeting apart and label each part of its transcript.</p>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Speaker model notice" />
      <label class="check">
        <input type="checkbox" checked={enabled} onChange={(e) => void toggle((e.currentTarget as HTMLInputElement).checked)} />
        Tell speakers apart after each meeting
      </label>
      {models === null ? (
        <p class="muted" role="status">Looking for speaker models{"\u2026"}</p>
      ) : (
        <>
        {current !== null ? (
          <div class="model-memory">
            <p class="muted" aria-label="Speaker model in use">
              In use: {nameOf(current)}. It stays in memory, ready for the next meeting.
            </p>
            <button type="button" disabled={freeing} onClick={() => void free()}>
              {freeing ? "Freeing the memory\u2026" : "Free the memory the speaker models use"}
            </button>
          </div>
        ) : (
          <p class="muted" aria-label="Speaker model in use">
            {anyAvailable ? "No speaker model is in memory now: one is loaded the next time speakers are told apart."
              : "No speaker model is in use yet: download one under More models."}
          </p>
        )}
        <MoreModels open={current === null}>
        <ul class="models" aria-label="Speaker model list">
          {models.map((m) => (
            <ModelRow key={m.id} model={m} current={current === m.id} download={downloads[m.id]} busy={busy[m.id]}
                      onDownload={() => void download(m.id)} onCancel={() => void cancel(m.id)}
                      onUse={() => void use(m.id)} onDelete={() => void remove(m.id)} />
          ))}
        </ul>
        </MoreModels>
        </>
      )}
    </section>
  );
}
