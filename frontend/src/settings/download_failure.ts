// What a failed model download means, in plain words: the engines' error texts carry server
// replies and library messages that are no help to a person. A Parakeet failure names its last
// server's error after "Last error:", which is what counts.
const CANCELLED = "Download cancelled by user";

export function isCancelled(error: string): boolean {
  return error.endsWith(CANCELLED);
}

export function downloadFailureWords(error: string): string {
  const text = error.toLowerCase();
  const last = text.includes("last error:") ? text.slice(text.indexOf("last error:")) : text;
  const short = /file is incomplete: (\d+) of about (\d+) mb/.exec(last);
  if (short) return "The download was incomplete (" + short[1] + " of " + short[2] + " MB). Try again.";
  if (/failed validation|mismatch|checksum|corrupt/.test(last)) return "The downloaded files were incomplete or damaged.";
  if (/no space|disk full|failed to (write|create)|permission denied|read-only/.test(last))
    return "The model could not be saved on this computer. Check that the disk has room.";
  // Before anything arrived: the server was never reached, however the attempt ended.
  if (/failed to start download|connection failed|failed to connect|could not connect|couldn't connect|could not resolve|refused|unreachable|tls error/.test(last))
    return "The download server could not be reached. Check the internet connection.";
  if (/stalled|timed out|timeout|failed to read chunk|stream error/.test(last))
    return "The download stopped before it was complete: the connection dropped or became too slow.";
  const status = /(?:status:?|http)\s*(\d{3})/.exec(last);
  if (status) {
    const code = Number(status[1]);
    if (code >= 500) return "The download server had a problem of its own (error " + code + ").";
    return "The download server did not hand out the model (error " + code + ").";
  }
  if (/already in progress/.test(text)) return "This model is already being downloaded.";
  if (/all download servers failed/.test(text)) return "The download server could not be reached. Check the internet connection.";
  return "The download did not finish.";
}
