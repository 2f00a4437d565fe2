// The speaker-diarization model commands and their events, added to the bridge's tables.

type NoArgs = Record<string, never>;
type ModelId = { modelId: string };

export type DiarizationModelStatus =
  | { kind: "available" }
  | { kind: "missing" }
  | { kind: "downloading"; progress: number }
  | { kind: "error"; message: string }
  | { kind: "corrupted"; reason: string };

export interface DiarizationModelInfo {
  id: string;
  display_name: string;
  path: string;
  size_mb: number;
  description: string;
  is_default: boolean;
  status: DiarizationModelStatus;
}

export interface DiarizationDownloadProgress {
  modelId: string;
  stage: "model" | "segmentation" | "embedding";
  progress: number;
  downloaded_bytes: number;
  total_bytes: number;
  downloaded_mb: number;
  total_mb: number;
  speed_mbps: number;
  status: "downloading" | "completed";
}

declare module "./commands" {
  interface Commands {
    diarization_init: { args: NoArgs; result: null };
    diarization_get_models: { args: NoArgs; result: DiarizationModelInfo[] };
    diarization_get_current_model: { args: NoArgs; result: string | null };
    diarization_download_model: { args: ModelId; result: null };
    diarization_cancel_download: { args: ModelId; result: null };
    diarization_delete_model: { args: ModelId; result: null };
    diarization_load_model: { args: ModelId; result: null };
    diarization_unload_model: { args: NoArgs; result: null };
    diarization_is_enabled: { args: NoArgs; result: boolean };
    diarization_set_enabled: { args: { enabled: boolean }; result: null };
  }
}

declare module "./events" {
  interface Events {
    "diarization-model-download-progress": DiarizationDownloadProgress;
    "diarization-model-download-complete": { modelId: string };
    "diarization-model-download-error": { modelId: string; error: string };
    "diarization-model-loading-started": { modelId: string };
    "diarization-model-loading-completed": { modelId: string };
    "diarization-model-loading-failed": { modelId: string; error: string };
  }
}
