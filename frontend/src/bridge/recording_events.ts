// The events the recorder follows while a recording runs, stops or ends by itself.
export interface ShutdownProgress {
  stage: "stopping_audio" | "processing_transcripts" | "unloading_model" | "finalizing" | "complete" | string;
  message: string;
  progress: number;
  detailed?: boolean;
  elapsed_seconds?: number;
}

export interface AutoStopped {
  reason: "silence" | "silence_after_scheduled_end" | "meeting_app_closed" | string;
  silence_seconds: number;
}

export interface ChunkLoss {
  chunks_completed: number;
  chunks_lost: number;
  chunks_queued: number;
  message: string;
}

export interface TranscriptionProgress {
  chunks_completed: number;
  chunks_queued: number;
  message: string;
  progress_percentage: number;
  worker_id: number;
}

declare module "./events" {
  interface Events {
    "recording-shutdown-progress": ShutdownProgress;
    "recording-auto-stopped": AutoStopped;
    "model-loading-status": { stage: string; message: string };
    "transcription-unavailable": { error: string };
    "transcription-warning": string;
    "transcript-chunk-loss-detected": ChunkLoss;
    "transcription-progress": TranscriptionProgress;
  }
}
