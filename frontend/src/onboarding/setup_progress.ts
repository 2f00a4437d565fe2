// How far set-up has come, kept in the onboarding status as the person moves through it so that a
// reload resumes at the same step. The road is told by what it needs: the hosted flag for the
// account's transcription, no summary model for dictation only.
import { invoke } from "../bridge/client";
import type { OnboardingStatus } from "../bridge/settings_commands";
import "../bridge/settings_commands";

export type Road = "meetings" | "dictation" | "hosted";
// 1: choosing the road; 2: setting it up; 3: summaries on the meetings road, trying a dictation on
// the dictation road.
export type Step = 1 | 2 | 3;

export interface Progress {
  road: Road;
  step: Step;
}

export const START: Progress = { road: "meetings", step: 1 };

const MODELS: Record<Road, OnboardingStatus["model_status"]> = {
  meetings: { parakeet: "not_downloaded", summary: "not_downloaded" },
  dictation: { parakeet: "not_downloaded", summary: "not_needed" },
  hosted: { parakeet: "not_needed", summary: "not_needed" },
};

// Where a stored status resumes; nothing stored, or a finished set-up, starts at the choice.
export function progressOf(status: OnboardingStatus | null): Progress {
  if (status === null || status.completed) return START;
  const road: Road = status.hosted ? "hosted" : status.model_status.summary === "not_needed" ? "dictation" : "meetings";
  const step: Step = status.current_step === 3 && road !== "hosted" ? 3 : status.current_step >= 2 && status.current_step <= 3 ? 2 : 1;
  return { road, step };
}

export async function saveProgress(progress: Progress): Promise<void> {
  await invoke("save_onboarding_status_cmd", {
    status: {
      version: "1.0",
      completed: false,
      current_step: progress.step,
      model_status: MODELS[progress.road],
      // The back end stores the time of the save instead.
      last_updated: new Date().toISOString(),
      hosted: progress.road === "hosted",
    },
  });
}
