// The built-in language models: the catalogue with the one recommended for this computer's
// memory, each model's state on disk, its download with progress, speed and cancel, its removal,
// and the choice of a downloaded model for summaries.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { BuiltinModelInfo, BuiltinModelStatus } from "../bridge/builtin_model_commands";
import "../bridge/builtin_model_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { builtinModelAbout, meetingLengthWords, memoryWords } from "./builtin_model_words";
import { useBuiltinDownloads } from "./builtin_download";
import { DownloadProgress } from "./download_progress";
import { downloadFailureWords } from "./download_failure";
import { type Badge, ModelActions, ModelCard, sizeWords } from "./model_card";
import { changeModelConfig, readModelConfig } from "./model_config";

function stateBadge(status: BuiltinModelStatus): Badge {
  switch (status.type) {
    case "not_downloaded": return { text: "Not downloaded", tone: "plain" };
    case "downloading": return { text: "Downloading", tone: "plain" };
    case "available": return { text: "On this computer", tone: "ok" };
    case "corrupted": return { text: "Incomplete or damaged", tone: "warn" };
    case "error": return { text: "Damaged: " + status.Error, tone: "warn" };
    case "download_failed": return { text: "Not downloaded: the last download failed", tone: "warn" };
  }
}

export function builtinModelFacts(model: BuiltinModelInfo): string[] {
  const parts: string[] = [];
  if (model.size_mb > 0) parts.push(sizeWords(model.size_mb));
  const length = meetingLengthWords(model.context_size);
  if (length !== null) parts.push(length);
  const memory = memoryWords(model.size_mb);
  if (memory !== null) parts.push(memory);
  if (model.status.type === "download_failed") parts.push("Last download: " + downloadFailureWords(model.status.Error));
  if (model.status.type === "corrupted") {
    parts.push(model.status.file_size + " of at least " + model.status.expected_min_size + " MB on disk");
  }
  return parts;
}

// `onChanged`: a model was downloaded or deleted. `onUse`: a model was chosen for summaries.
export function BuiltinModelsSection({ events, onChanged, onUse }: {
  events: EventStream;
  onChanged?: () => void;
  onUse?: (name: string) => void;
}) {
  const [models, setModels] = useState<BuiltinModelInfo[] | null>(null);
  const [recommended, setRecommended] = useState<string | null>(null);
  const [inUse, setInUse] = useState<string | null>(null);
  const { downloads, cancelling, download: fetchModel, cancel: cancelFetch } = useBuiltinDownloads(events);
  const [busy, setBusy] = useState<{ name: string; deleting: boolean } | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const refresh = useCallback(async () => {
    try {
      setModels(await invoke("builtin_ai_list_models"));
    } catch (error) {
      setModels([]);
      setNotice({ kind: "error", text: "Could not list the built-in models: " + messageOf(error) });
    }
  }, []);

  useEffect(() => {
    void refresh();
    void invoke("builtin_ai_get_recommended_model").then(setRecommended, () => setRecommended(null));
    void readModelConfig().then((c) => setInUse(c?.provider === "builtin-ai" ? c.model : null), () => setInUse(null));
  }, [refresh]);

  const download = async (model: BuiltinModelInfo) => {
    setNotice(null);
    const end = await fetchModel(model.name);
    if (end.ended === "done") setNotice({ kind: "info", text: model.display_name + " is downloaded." });
    else if (end.ended === "cancelled") setNotice({ kind: "info", text: "The download of " + model.display_name + " was cancelled." });
    else setNotice({ kind: "error", text: model.display_name + " was not downloaded. " + downloadFailureWords(end.error), details: end.error });
    await refresh();
    onChanged?.();
  };

  const cancel = async (model: BuiltinModelInfo) => {
    const problem = await cancelFetch(model.name);
    if (problem !== null) setNotice(problem);
  };

  const remove = async (model: BuiltinModelInfo) => {
    setBusy({ name: model.name, deleting: true });
    setNotice(null);
    try {
      await invoke("builtin_ai_delete_model", { modelName: model.name });
      setNotice({ kind: "info", text: model.display_name + " was deleted." });
    } catch (error) {
      setNotice({ kind: "error", text: model.display_name + " was not deleted: " + messageOf(error) });
    } finally {
      setBusy(null);
      await refresh();
      onChanged?.();
    }
  };

  const use = async (model: BuiltinModelInfo) => {
    setBusy({ name: model.name, deleting: false });
    setNotice(null);
    try {
      await changeModelConfig({ provider: "builtin-ai", model: model.name, apiKey: null });
      setInUse(model.name);
      onUse?.(model.name);
      setNotice({ kind: "info", text: "Summaries now use " + model.display_name + "." });
    } catch (error) {
      setNotice({ kind: "error", text: "The summary model was not saved: " + messageOf(error) });
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="card" aria-labelledby="builtin-heading">
      <h2 id="builtin-heading">Built-in models</h2>
      <p class="muted">Language models that run on this computer, without sending meetings anywhere.</p>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Built-in models notice" />
      {models === null ? (
        <p class="muted">Reading the built-in models{"\u2026"}</p>
      ) : (
        <ul class="models" aria-label="Built-in models">
          {models.map((m) => {
            const running = downloads[m.name];
            const available = m.status.type === "available";
            const damaged = m.status.type === "corrupted";
            const onDisk = available || damaged || m.status.type === "error";
            const badges: Badge[] = [running ? { text: "Downloading", tone: "plain" } : stateBadge(m.status)];
            if (m.name === inUse) badges.push({ text: "Used for summaries", tone: "current" });
            if (m.name === recommended) badges.push({ text: "Recommended for this computer", tone: "plain" });
            return (
              <ModelCard key={m.name} label={m.display_name} name={m.display_name} badges={badges}
                         description={builtinModelAbout(m, models.find((r) => r.name === recommended) ?? null)}
                         facts={builtinModelFacts(m)}>
                {running ? (
                  <DownloadProgress name={m.display_name} state={running} cancelling={cancelling[m.name] === true}
                                    onCancel={() => void cancel(m)} />
                ) : (
                  <ModelActions
                    name={m.display_name}
                    actions={[
                      ...(!available && !m.name.startsWith("orphan:") ? [{
                        text: damaged ? "Download again" : "Download",
                        label: (damaged ? "Download again " : "Download ") + m.display_name,
                        primary: true, onClick: () => void download(m),
                      }] : []),
                      ...(available && m.name !== inUse ? [{
                        text: "Use for summaries", label: "Use " + m.display_name + " for summaries",
                        disabled: busy?.name === m.name, onClick: () => void use(m),
                      }] : []),
                    ]}
                    removal={onDisk ? {
                      question: "Delete " + m.display_name + " from this computer?", onConfirm: () => void remove(m),
                      disabled: busy?.name === m.name, deleting: busy?.name === m.name && busy.deleting,
                    } : undefined}
                  />
                )}
              </ModelCard>
            );
          })}
        </ul>
      )}
    </section>
  );
}
