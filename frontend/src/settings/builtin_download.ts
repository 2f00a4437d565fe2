// Downloads of built-in language models as a page shows them: the progress of each running one
// from the download events, its start with how it ended, and its cancel.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/builtin_model_commands";
import type { Notice } from "../ui/notice";
import type { DownloadState } from "./speech_models";

export type BuiltinDownloadEnd = { ended: "done" } | { ended: "cancelled" } | { ended: "failed"; error: string };

export function useBuiltinDownloads(events: EventStream) {
  const [downloads, setDownloads] = useState<Record<string, DownloadState>>({});
  const [cancelling, setCancelling] = useState<Record<string, boolean>>({});
  // Models whose download this page saw end: a progress event that was still on its way when the
  // answer came must not bring the progress bar back.
  const ended = useRef(new Set<string>());
  // Models whose download this page started and still waits for: their answer says how they ended.
  const own = useRef(new Set<string>());

  useEffect(() => events.on("builtin-ai-download-progress", (p) => {
    if (p.status !== "downloading") {
      // A cancel is answered by this event: the download has stopped, or none was running.
      if (p.status === "cancelled") setCancelling((all) => ({ ...all, [p.model]: false }));
      // A download followed only through its events (started elsewhere) ends with its last event.
      if (!own.current.has(p.model)) forget(p.model);
      return;
    }
    if (ended.current.has(p.model)) return;
    setDownloads((all) => ({
      ...all,
      [p.model]: {
        progress: Math.min(100, p.progress),
        doneMb: p.downloaded_mb ?? 0,
        totalMb: p.total_mb ?? 0,
        speedMbps: p.speed_mbps ?? null,
      },
    }));
  }), [events]);

  const forget = (name: string) => {
    ended.current.add(name);
    setDownloads((all) => {
      const next = { ...all };
      delete next[name];
      return next;
    });
    setCancelling((all) => ({ ...all, [name]: false }));
  };

  const download = async (name: string): Promise<BuiltinDownloadEnd> => {
    ended.current.delete(name);
    own.current.add(name);
    setDownloads((all) => ({ ...all, [name]: { progress: 0, doneMb: 0, totalMb: 0, speedMbps: null } }));
    try {
      await invoke("builtin_ai_download_model", { modelName: name });
      return { ended: "done" };
    } catch (error) {
      const text = messageOf(error);
      return text.startsWith("CANCELLED:") ? { ended: "cancelled" } : { ended: "failed", error: text };
    } finally {
      own.current.delete(name);
      forget(name);
    }
  };

  // Null once the cancel is asked for (the "cancelled" event then ends it), else why it was refused.
  const cancel = async (name: string): Promise<Notice | null> => {
    setCancelling((all) => ({ ...all, [name]: true }));
    try {
      await invoke("builtin_ai_cancel_download", { modelName: name });
      return null;
    } catch (error) {
      setCancelling((all) => ({ ...all, [name]: false }));
      return { kind: "error", text: "The download could not be cancelled: " + messageOf(error) };
    }
  };

  return { downloads, cancelling, download, cancel };
}
