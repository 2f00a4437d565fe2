// The events of model downloads, added to the bridge's table of event payloads.
export interface ParakeetDownloadProgress {
  modelName: string;
  progress: number;
  status: "downloading" | "completed" | "cancelled";
  downloaded_bytes?: number;
  downloaded_mb?: number;
  speed_mbps?: number;
  total_bytes?: number;
  total_mb?: number;
}

declare module "./events" {
  interface Events {
    "model-download-progress": { modelName: string; progress: number };
    "model-download-complete": { modelName: string };
    "model-download-error": { modelName: string; error: string };
    "parakeet-model-download-progress": ParakeetDownloadProgress;
    "parakeet-model-download-complete": { modelName: string };
    "parakeet-model-download-error": { modelName: string; error: string };
    "ollama-model-download-progress": { modelName: string; progress: number };
    "ollama-model-download-complete": { modelName: string };
    "ollama-model-download-error": { modelName: string; error: string };
  }
}
