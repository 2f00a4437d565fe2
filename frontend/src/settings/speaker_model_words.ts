// What each speaker model does for a person, in plain words: the catalogue's names and texts speak
// of network families and error rates. A model this table does not know keeps the catalogue's own.
import type { DiarizationModelInfo } from "../bridge/diarization_commands";
import { sizeWords } from "./model_card";

const WORDS: Record<string, { name: string; about: string; note: string }> = {
  "nemotron-3-diarization": {
    name: "All-in-one speaker finder",
    about: "Finds who speaks when in one pass and counts the speakers itself. The most accurate choice, and quick: " +
           "an hour-long meeting takes under a minute.",
    note: "up to 8 speakers",
  },
  "pyannote-3.0+campplus-en-voxceleb": {
    name: "Fast speaker finder",
    about: "Tells voices apart quickly, so long meetings are ready soonest. Works whatever language is spoken.",
    note: "fastest",
  },
  "pyannote-3.0+wespeaker-resnet152-lm": {
    name: "Balanced speaker finder",
    about: "Good at telling voices apart and still quick. Works whatever language is spoken.",
    note: "balanced",
  },
  "pyannote-3.0+wespeaker-resnet293-lm": {
    name: "Thorough speaker finder",
    about: "A little better with similar voices, but slow: an hour-long meeting can take two hours or more after " +
           "recording.",
    note: "slow",
  },
  "pyannote-3.0+3dspeaker-eres2net": {
    name: "Earlier speaker finder",
    about: "The one used before. It learnt from Mandarin speech: the balanced one suits other languages better.",
    note: "older",
  },
  "pyannote-3.0+nemo-speakernet": {
    name: "Small speaker finder for English",
    about: "A small download made for meetings held in English.",
    note: "smallest",
  },
};

export function speakerModelName(model: Pick<DiarizationModelInfo, "id" | "display_name">): string {
  return WORDS[model.id]?.name ?? model.display_name;
}

export function speakerModelAbout(model: Pick<DiarizationModelInfo, "id" | "description">): string {
  return WORDS[model.id]?.about ?? model.description;
}

// Size first, then what sets the model apart from the others.
export function speakerModelFacts(model: Pick<DiarizationModelInfo, "id" | "size_mb">): string[] {
  const note = WORDS[model.id]?.note;
  return note === undefined ? [sizeWords(model.size_mb)] : [sizeWords(model.size_mb), note];
}
