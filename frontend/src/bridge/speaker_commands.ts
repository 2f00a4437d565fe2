// The meeting's speaker commands and the per-meeting diarization events, added to the bridge's tables.

export type DiarizationStage = "decoding" | "diarizing" | "aligning";

declare module "./commands" {
  interface Commands {
    diarization_run_for_meeting: { args: { meetingId: string; numSpeakers?: number | null }; result: number };
    api_rename_meeting_speaker: { args: { meetingId: string; oldLabel: string; newLabel: string }; result: number };
  }
}

declare module "./events" {
  interface Events {
    "diarization-progress": { meetingId: string; stage: DiarizationStage };
    "diarization-complete": { meetingId: string; speakerTurns: number; transcriptsUpdated: number };
    "diarization-failed": { meetingId: string; error: string };
  }
}
