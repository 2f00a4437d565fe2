// The local speech models of one engine as the page shows them: the catalogue with each model's
// state on disk, the model in use, and the downloads under way with their progress.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { ParakeetModelInfo, SpeechModelStatus, WhisperModelInfo } from "../bridge/settings_commands";
import type { Notice } from "../ui/notice";
import { downloadFailureWords, isCancelled } from "./download_failure";
import { speechModelName } from "./speech_model_names";

export type Engine = "whisper" | "parakeet";
export type SpeechModel = WhisperModelInfo | ParakeetModelInfo;

export const ENGINE_NAMES: Record<Engine, string> = { whisper: "Whisper", parakeet: "Parakeet" };

export interface DownloadState {
  progress: number;
  doneMb: number;
  totalMb: number;
  speedMbps: number | null;
}

// What a model row is doing besides downloading.
export type Busy = "cancelling" | "loading" | "deleting";

export interface SpeechModels {
  models: SpeechModel[] | null;
  current: string | null;
  downloads: Record<string, DownloadState>;
  busy: Record<string, Busy>;
  // Why the last download of a model failed, in plain words; gone once it is tried again.
  failures: Record<string, string>;
  refresh: () => Promise<void>;
  // Resolves true once the model is on disk.
  download: (name: string) => Promise<boolean>;
  // A download again after a failed one: Parakeet first clears what the failed attempt left.
  retry: (name: string) => Promise<boolean>;
  cancel: (name: string) => Promise<void>;
  remove: (name: string) => Promise<void>;
  use: (name: string) => Promise<void>;
}

export function isAvailable(status: SpeechModelStatus): boolean {
  return status === "Available";
}

export function statusWords(status: SpeechModelStatus): string {
  if (status === "Available") return "On this computer";
  if (status === "Missing") return "Not downloaded";
  if ("Downloading" in status) return "Downloading";
  if ("Corrupted" in status) return "Incomplete or damaged";
  return "Error: " + status.Error;
}

// Every command is named after its engine; the two engines answer alike.
function list(engine: Engine): Promise<SpeechModel[]> {
  return engine === "whisper" ? invoke("whisper_get_available_models") : invoke("parakeet_get_available_models");
}

function currentModel(engine: Engine): Promise<string | null> {
  return engine === "whisper" ? invoke("whisper_get_current_model") : invoke("parakeet_get_current_model");
}

function run(engine: Engine, action: "download" | "retry" | "cancel" | "load", modelName: string): Promise<null> {
  const args = { modelName };
  if (engine === "whisper") {
    // Whisper's download starts afresh by itself.
    if (action === "download" || action === "retry") return invoke("whisper_download_model", args);
    return action === "cancel" ? invoke("whisper_cancel_download", args) : invoke("whisper_load_model", args);
  }
  if (action === "download") return invoke("parakeet_download_model", args);
  if (action === "retry") return invoke("parakeet_retry_download", args);
  return action === "cancel" ? invoke("parakeet_cancel_download", args) : invoke("parakeet_load_model", args);
}

function deleteModel(engine: Engine, modelName: string): Promise<string> {
  return engine === "whisper"
    ? invoke("whisper_delete_corrupted_model", { modelName })
    : invoke("parakeet_delete_corrupted_model", { modelName });
}

// `reportFailures`: false for a page that shows `failures` beside the model itself.
export function useSpeechModels(engine: Engine, events: EventStream, report: (notice: Notice) => void,
                                { reportFailures = true }: { reportFailures?: boolean } = {}): SpeechModels {
  const title = ENGINE_NAMES[engine];
  const [models, setModels] = useState<SpeechModel[] | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [downloads, setDownloads] = useState<Record<string, DownloadState>>({});
  const [busy, setBusy] = useState<Record<string, Busy>>({});
  const [failures, setFailures] = useState<Record<string, string>>({});
  const sizes = useRef<Record<string, number>>({});
  // When and at how many megabytes each download was first seen, for a speed the engine does not
  // report itself.
  const starts = useRef<Record<string, { at: number; mb: number }>>({});

  const setDownload = useCallback((name: string, state: DownloadState | null) => {
    setDownloads((all) => {
      const next = { ...all };
      if (state) next[name] = state;
      else delete next[name];
      return next;
    });
    if (!state) delete starts.current[name];
  }, []);

  const mark = useCallback((name: string, state: Busy | null) => {
    setBusy((all) => {
      const next = { ...all };
      if (state) next[name] = state;
      else delete next[name];
      return next;
    });
  }, []);

  const refresh = useCallback(async () => {
    try {
      const [found, loaded] = await Promise.all([list(engine), currentModel(engine).catch(() => null)]);
      for (const m of found) sizes.current[m.name] = m.size_mb;
      setModels(found);
      setCurrent(loaded);
      // A download started from another page shows up as its engine reports it.
      setDownloads((all) => {
        const next = { ...all };
        for (const m of found) {
          const status = m.status;
          if (typeof status === "object" && "Downloading" in status && !next[m.name]) {
            const p = status.Downloading.progress;
            next[m.name] = { progress: p, doneMb: (m.size_mb * p) / 100, totalMb: m.size_mb, speedMbps: null };
          }
        }
        return next;
      });
    } catch (error) {
      setModels((m) => m ?? []);
      report({ kind: "error", text: "Could not list the " + title + " models: " + messageOf(error) });
    }
  }, [engine, title, report]);

  // Whisper reports whole percentages only; megabytes and speed follow from the model's size.
  const onWhisperProgress = useCallback((name: string, progress: number) => {
    const total = sizes.current[name] ?? 0;
    const done = (total * progress) / 100;
    const now = performance.now();
    const start = (starts.current[name] ??= { at: now, mb: done });
    const seconds = (now - start.at) / 1000;
    setDownload(name, {
      progress,
      doneMb: done,
      totalMb: total,
      speedMbps: seconds > 0 && done > start.mb ? (done - start.mb) / seconds : null,
    });
  }, [setDownload]);

  useEffect(() => {
    const finished = (name: string) => {
      setDownload(name, null);
      void refresh();
    };
    const offs =
      engine === "whisper"
        ? [
            events.on("model-download-progress", (p) => onWhisperProgress(p.modelName, p.progress)),
            events.on("model-download-complete", (p) => finished(p.modelName)),
            events.on("model-download-error", (p) => finished(p.modelName)),
          ]
        : [
            events.on("parakeet-model-download-progress", (p) => {
              if (p.status === "cancelled") return finished(p.modelName);
              setDownload(p.modelName, {
                progress: p.progress,
                doneMb: p.downloaded_mb ?? 0,
                totalMb: p.total_mb ?? sizes.current[p.modelName] ?? 0,
                speedMbps: p.speed_mbps ?? null,
              });
            }),
            events.on("parakeet-model-download-complete", (p) => finished(p.modelName)),
            events.on("parakeet-model-download-error", (p) => finished(p.modelName)),
          ];
    // After a reconnect the list tells which downloads still run.
    offs.push(events.onConnected((again) => {
      if (again) void refresh();
    }));
    void refresh();
    return () => offs.forEach((off) => off());
  }, [engine, events, refresh, onWhisperProgress, setDownload]);

  const fetchModel = useCallback(async (name: string, again: boolean) => {
    setDownload(name, { progress: 0, doneMb: 0, totalMb: sizes.current[name] ?? 0, speedMbps: null });
    starts.current[name] = { at: performance.now(), mb: 0 };
    setFailures((all) => {
      const next = { ...all };
      delete next[name];
      return next;
    });
    try {
      await run(engine, again ? "retry" : "download", name);
      report({ kind: "info", text: speechModelName(engine, name) + " is downloaded." });
      return true;
    } catch (error) {
      const text = messageOf(error);
      if (isCancelled(text)) {
        report({ kind: "info", text: "The download of " + speechModelName(engine, name) + " was cancelled." });
      } else {
        // The engine's own text goes to the console for whoever looks into it; the page says what happened.
        console.warn(title + " model " + name + " was not downloaded: " + text);
        const words = downloadFailureWords(text);
        setFailures((all) => ({ ...all, [name]: words }));
        if (reportFailures) report({ kind: "error", text: speechModelName(engine, name) + " was not downloaded. " + words });
      }
      return false;
    } finally {
      // A cancel under way keeps the row busy until it has answered.
      setDownload(name, null);
      await refresh();
    }
  }, [engine, title, report, reportFailures, refresh, setDownload]);
  const download = useCallback((name: string) => fetchModel(name, false), [fetchModel]);
  const retry = useCallback((name: string) => fetchModel(name, true), [fetchModel]);

  const cancel = useCallback(async (name: string) => {
    mark(name, "cancelling");
    try {
      await run(engine, "cancel", name);
    } catch (error) {
      report({ kind: "error", text: "Could not cancel the download of " + speechModelName(engine, name) + ": " + messageOf(error) });
    } finally {
      mark(name, null);
    }
  }, [engine, report, mark]);

  const remove = useCallback(async (name: string) => {
    mark(name, "deleting");
    try {
      // The engine answers in its own words with the catalogue id; the page names the model as it shows it.
      await deleteModel(engine, name);
      report({ kind: "info", text: speechModelName(engine, name) + " was deleted." });
    } catch (error) {
      report({ kind: "error", text: speechModelName(engine, name) + " was not deleted: " + messageOf(error) });
    } finally {
      mark(name, null);
      await refresh();
    }
  }, [engine, title, report, refresh, mark]);

  const use = useCallback(async (name: string) => {
    mark(name, "loading");
    try {
      await run(engine, "load", name);
      setCurrent(name);
      report({ kind: "info", text: speechModelName(engine, name) + " is loaded and in use." });
    } catch (error) {
      report({ kind: "error", text: speechModelName(engine, name) + " could not be used: " + messageOf(error) });
    } finally {
      mark(name, null);
    }
  }, [engine, title, report, mark]);

  return { models, current, downloads, busy, failures, refresh, download, retry, cancel, remove, use };
}
