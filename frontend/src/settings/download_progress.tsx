// A running download: its bar, how far it has come, how fast, and its cancel.
import type { DownloadState } from "./speech_models";

function mb(value: number): string {
  return value >= 100 ? value.toFixed(0) : value.toFixed(1);
}

export function progressWords(state: DownloadState): string {
  let words = state.progress + " %";
  if (state.totalMb > 0) words += " \u2014 " + mb(state.doneMb) + " of " + mb(state.totalMb) + " MB";
  if (state.speedMbps !== null) words += " at " + state.speedMbps.toFixed(1) + " MB/s";
  return words;
}

export function DownloadProgress(props: {
  name: string;
  state: DownloadState;
  cancelling: boolean;
  onCancel: () => void;
}) {
  const { name, state, cancelling, onCancel } = props;
  const words = progressWords(state);
  return (
    <div class="download">
      <progress max={100} value={state.progress} aria-label={"Download of " + name} aria-valuetext={words} />
      <span class="download-words">{cancelling ? "Cancelling\u2026" : words}</span>
      <button type="button" onClick={onCancel} disabled={cancelling} aria-label={"Cancel download of " + name}>
        Cancel download
      </button>
    </div>
  );
}
