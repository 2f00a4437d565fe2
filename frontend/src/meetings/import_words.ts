// The import's refusals in one sentence a person can act on; the program's own text goes under
// "Details". Null for a text that is plain already or that another mapping reads (a transcription
// service's refusal).
import { plainWords } from "../ui/problem";

const FORMATS = "MP3, M4A, WAV, FLAC, OGG, AAC, MP4, MKV, WebM or WMA";

const quoted = (text: string) => "\u201c" + text + "\u201d";

// A file's own name, the last part of its path.
function nameOf(path: string): string {
  const parts = path.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || path;
}

// What the link downloader says when no connection could be made: a name that did not resolve, a
// refused or timed-out connection, no network.
const offline = (raw: string) =>
  /Errno -[235]\b|Name or service not known|Temporary failure in name resolution|Network is unreachable|No address associated|nodename nor servname|getaddrinfo|Connection refused|timed out|Failed to resolve|Could not resolve/i
    .test(raw);

// `chooser`: the page offers "Choose file…" (a desktop is there to show the dialog).
function fileWords(raw: string, chooser: boolean): string | null {
  const missing = /^(?:File does not exist|Source file not found): (.*)$/s.exec(raw)?.[1];
  if (missing !== undefined) {
    const typed = missing.trim();
    if (/^https?:\/\//i.test(typed) || /^www\./i.test(typed))
      return quoted(typed) + " is a web address, not a file. Paste it under \u201cImport a link\u201d instead.";
    if (!typed.startsWith("/"))
      return "Type the file\u2019s whole path, beginning with / or ~/: " + quoted(typed) + " does not say which folder it is in.";
    return "There is no file at " + quoted(typed) + ", or vantiro log may not open it. " +
      (chooser ? "Check the path, or choose the file with \u201cChoose file\u2026\u201d." : "Check the path.");
  }
  const folder = /^Not a file but a folder: (.*)$/s.exec(raw)?.[1];
  if (folder !== undefined) return quoted(nameOf(folder.trim())) + " is a folder. Choose an audio or video file in it.";
  const format = /^Unsupported format: \.([^.]*)\. Supported: /.exec(raw);
  if (format)
    return format[1] === ""
      ? "The file\u2019s name does not end in a sound or video type, so vantiro log does not know how to read it. Files it reads end in " + FORMATS + "."
      : "vantiro log cannot read ." + format[1] + " files. It reads " + FORMATS + ".";
  if (/^File too large: /.test(raw)) return "The file is larger than the 20 GB an import can take. Shorten or compress it first.";
  if (/^Failed to probe audio format: |^Failed to create decoder: |^No audio track found|^No audio samples decoded|^Unknown sample rate|^FFmpeg produced an empty output file/.test(raw))
    return "This file holds no sound vantiro log can read: it is empty, damaged, or not audio or video at all, whatever its name says.";
  if (/^Error (decoding|reading) packet: /.test(raw))
    return "The file is damaged part of the way through, so its sound could not be read to the end.";
  if (/^Failed to open audio file/.test(raw)) return "The file could not be opened. Check that you may read it.";
  if (/^Only files on this computer can be imported/.test(raw)) return "Only files on this computer can be imported. Copy the file here first.";
  if (/^Not a valid file link/.test(raw)) return "This link does not name a file. Type the file\u2019s path instead.";
  if (/^Could not find the home folder/.test(raw)) return "The path begins with ~, but this session names no home folder. Type the whole path instead.";
  return null;
}

function linkWords(raw: string): string | null {
  if (!/^Download failed: /.test(raw)) return null;
  if (offline(raw)) return "The link could not be downloaded: its site could not be reached. Check the internet connection, then try again.";
  if (/Unsupported URL/i.test(raw)) return "This link\u2019s site is not one vantiro log can download recordings from.";
  if (/HTTP Error 404|not found|does not exist|Video unavailable|is not available/i.test(raw))
    return "The link\u2019s page has no recording to download: it may have been removed, or the link may be mistyped.";
  if (/HTTP Error 40[13]|private|sign in|log in|members/i.test(raw)) return "The link\u2019s recording cannot be downloaded without signing in to its site.";
  return "The link\u2019s recording could not be downloaded. Check that the link opens in a browser, then try again.";
}

export function importWords(raw: string, { chooser = true }: { chooser?: boolean } = {}): string | null {
  return fileWords(raw, chooser) ?? linkWords(raw) ?? plainWords(raw);
}
