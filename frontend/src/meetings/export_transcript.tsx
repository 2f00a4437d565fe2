// The transcript as a text file of the person's own: in the program's window through the desktop's
// save dialog, elsewhere (or with no dialog) as a download of the browser.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import "../bridge/export_commands";
import type { TranscriptLine } from "./virtual_transcript";
import { formatElapsed } from "../ui/format";

// "[0:05] Anna: the words", one line per transcript line, under the meeting's title.
export function transcriptText(title: string, lines: TranscriptLine[]): string {
  const body = lines.map((l) => {
    const known = l.start !== null && Number.isFinite(l.start) && l.start >= 0;
    return (known ? "[" + formatElapsed(l.start) + "] " : "") + (l.speaker ?? "Unknown") + ": " + l.text.trim();
  });
  return [title, "", ...body, ""].join("\n");
}

// Marks, embeddings, overrides and isolates that reorder what a reader sees: "\u202Etxt.exe"
// would show as another name than the file has.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// A file name the desktop accepts: no separators, control or bidirectional characters, at most
// 120 characters (never half of one).
export function fileNameOf(title: string): string {
  const spaced = title.replace(BIDI_CONTROLS, "").replace(/[\u0000-\u001f/\\:*?"<>|]+/g, " ").replace(/\s+/g, " ").trim();
  const plain = Array.from(spaced).slice(0, 120).join("").trim();
  return (plain || "Transcript") + ".txt";
}

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

const NO_DIALOG = "No system dialog is available";

export function ExportTranscript({ title, lines }: { title: string; lines: TranscriptLine[] | null }) {
  const [state, setState] = useState<{ kind: "idle" | "busy" } | { kind: "done" | "error"; text: string }>({ kind: "idle" });
  if (lines === null) return <p class="muted">The transcript is still being read{"\u2026"}</p>;
  if (lines.length === 0) return <p class="muted">This meeting has no transcript to save yet.</p>;

  const save = async () => {
    const name = fileNameOf(title);
    const text = transcriptText(title, lines);
    setState({ kind: "busy" });
    try {
      let path: string | null;
      try {
        path = await invoke("plugin:dialog|save", {
          options: { title: "Save the transcript", defaultPath: name, filters: [{ name: "Text", extensions: ["txt"] }] },
        });
      } catch (error) {
        // No desktop dialog here: the browser saves it where it keeps its downloads.
        if (!messageOf(error).startsWith(NO_DIALOG)) throw error;
        download(name, text);
        setState({ kind: "done", text: "Saved as \u201c" + name + "\u201d in your downloads." });
        return;
      }
      if (path === null) {
        setState({ kind: "idle" });
        return;
      }
      await invoke("save_transcript", { filePath: path, content: text });
      setState({ kind: "done", text: "Saved to " + path + "." });
    } catch (error) {
      setState({ kind: "error", text: "The transcript was not saved: " + messageOf(error) });
    }
  };

  return (
    <div class="export-transcript">
      <p class="muted">A plain text file with each line's time and speaker, to keep or share outside vantiro log.</p>
      <div class="controls">
        <button type="button" class="primary" disabled={state.kind === "busy"} onClick={() => void save()}>
          {state.kind === "busy" ? "Saving\u2026" : "Save the transcript as a text file"}
        </button>
      </div>
      {state.kind === "done" && <p class="saved" role="status">{state.text}</p>}
      {state.kind === "error" && <p class="inline-error" role="alert">{state.text}</p>}
    </div>
  );
}
