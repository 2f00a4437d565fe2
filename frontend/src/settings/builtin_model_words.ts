// What a built-in model means for a person: how long a meeting it can summarise at once, how it
// runs on this computer next to the model recommended for its memory, and the memory it takes.
import type { BuiltinModelInfo } from "../bridge/builtin_model_commands";

// Speech runs at about 150 words a minute, some 200 tokens; the instructions, the notes and the
// answer take about 6,000 more.
const TOKENS_PER_MINUTE = 200;
const TOKENS_BESIDES = 6000;

// "meetings up to about 5 hours", "meetings up to about 45 minutes". `besides`: the tokens of the
// window that the transcript does not get.
export function meetingLengthWords(contextTokens: number, besides = TOKENS_BESIDES): string | null {
  const minutes = (contextTokens - besides) / TOKENS_PER_MINUTE;
  if (!(minutes > 0)) return null;
  if (minutes < 90) return "meetings up to about " + Math.max(5, Math.round(minutes / 5) * 5) + " minutes";
  return "meetings up to about " + Math.round(minutes / 60) + " hours";
}

// About a fifth more than the file, held in memory while it writes.
export function memoryWords(sizeMb: number): string | null {
  if (!(sizeMb > 0)) return null;
  return "needs about " + Math.max(1, Math.round((sizeMb * 1.2) / 1024)) + " GB of memory";
}

export function builtinModelAbout(model: BuiltinModelInfo, recommended: BuiltinModelInfo | null): string {
  const legacy = model.name.startsWith("gemma3:");
  let speed: string;
  if (recommended === null || model.name === recommended.name) {
    speed = "Suits this computer: good summaries at a steady pace.";
  } else if (model.size_mb < recommended.size_mb) {
    speed = "Quicker on this computer than the recommended model, with plainer summaries.";
  } else {
    speed = "Slower on this computer than the recommended model, with the most careful summaries.";
  }
  return legacy ? speed + " An older model, kept for meetings summarised with it before." : speed;
}
