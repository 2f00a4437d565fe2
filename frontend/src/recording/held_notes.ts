// Notes typed for a recording, held in the window's local storage until the meeting of that
// recording exists and has them. Each entry belongs to one recording, named by its meeting folder;
// the entry without a folder holds what was typed while no recording was known, for the next one.
// Whichever page sees a recording run ties the folderless entry to it, and whichever page sees a
// recording over adds its entry to the meeting stored for that folder: the notes reach their own
// meeting whatever stopped the recording, and never turn up in another one.
import { invoke } from "../bridge/client";
import type { RecordingState } from "../bridge/commands";
import "../bridge/meetings_commands";

const HELD = "vantiro.recordingNotes";

interface Held {
  // The recording's meeting folder; null for the notes of the next recording.
  folder: string | null;
  // When the recording began, in milliseconds since the epoch, as far as it is known.
  began: number | null;
  text: string;
}

// Told on this window when held notes were added to a stored meeting, so that a notes editor open
// on it shows them.
export const NOTES_ADDED = "vantiro-meeting-notes-added";
export interface NotesAdded {
  meetingId: string;
  markdown: string;
  added: string;
}

// A meeting stored from a recording is at most this much older than the recording's start as the
// pages saw it (a meeting added from its folder later keeps the folder's own start time).
const BEGAN_SLACK_MS = 5 * 60 * 1000;
// How many of the newest meetings are looked at when the start of the recording is not known.
const UNDATED_LOOKUP = 20;

function isHeld(value: unknown): value is Held {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return (v.folder === null || typeof v.folder === "string") && (v.began === null || typeof v.began === "number") &&
    typeof v.text === "string";
}

function readAll(): Held[] {
  let stored: string | null;
  try {
    stored = localStorage.getItem(HELD);
  } catch {
    return [];
  }
  if (stored === null || stored === "") return [];
  try {
    const parsed: unknown = JSON.parse(stored);
    if (Array.isArray(parsed)) return parsed.filter(isHeld);
  } catch {
    // plain text, as an earlier version held it: the notes of the next recording
  }
  return [{ folder: null, began: null, text: stored }];
}

function writeAll(entries: Held[]): boolean {
  const kept = entries.filter((e) => e.text !== "");
  try {
    if (kept.length === 0) localStorage.removeItem(HELD);
    else localStorage.setItem(HELD, JSON.stringify(kept));
    return true;
  } catch {
    return false;
  }
}

// The notes held for the recording of `folder` (null: for the next recording).
export function heldNotes(folder: string | null): string {
  return readAll().find((e) => e.folder === folder)?.text ?? "";
}

// False when the window cannot keep the text (storage refused or full).
export function holdNotes(folder: string | null, text: string, began: number | null = null): boolean {
  const entries = readAll();
  const entry = entries.find((e) => e.folder === folder);
  if (entry) entry.text = text;
  else entries.push({ folder, began, text });
  return writeAll(entries);
}

export function releaseHeldNotes(folder: string | null): void {
  writeAll(readAll().filter((e) => e.folder !== folder));
}

// Gives the notes kept for the next recording to the recording of `folder`, which runs now; answers
// all the notes held for it.
export function tieHeldNotes(folder: string, began: number | null): string {
  const entries = readAll();
  const next = entries.find((e) => e.folder === null);
  let own = entries.find((e) => e.folder === folder);
  if (!own) {
    own = { folder, began, text: "" };
    entries.push(own);
  }
  if (own.began === null) own.began = began;
  if (next) {
    own.text = joinNotes(own.text, next.text);
    entries.splice(entries.indexOf(next), 1);
  }
  if (next || own.text !== "") writeAll(entries);
  return own.text;
}

// `added` after `existing`, unless `existing` holds it already: nothing the person wrote is lost,
// and a second attempt (another window, a retry) adds nothing twice.
export function joinNotes(existing: string, added: string): string {
  const more = added.trim();
  if (more === "" || existing.includes(more)) return existing;
  if (existing.trim() === "") return added;
  return existing.replace(/\s+$/, "") + "\n\n" + added;
}

// Adds `text` to the meeting's notes, after whatever the meeting has already.
export async function addNotesToMeeting(meetingId: string, text: string): Promise<void> {
  if (text.trim() === "") return;
  const stored = await invoke("api_get_meeting_notes", { meetingId });
  const existing = stored?.notes_markdown ?? "";
  const markdown = joinNotes(existing, text);
  if (markdown !== existing) await invoke("api_save_meeting_notes", { meetingId, notesMarkdown: markdown });
  dispatchEvent(new CustomEvent<NotesAdded>(NOTES_ADDED, { detail: { meetingId, markdown, added: text } }));
}

// The stored meeting of a recording's folder, if there is one yet.
export async function meetingOfFolder(folder: string, began: number | null): Promise<string | null> {
  const meetings = await invoke("api_get_meetings", {});
  // Newest first: the meeting of a recording just stopped comes first.
  const candidates =
    began === null
      ? meetings.slice(0, UNDATED_LOOKUP)
      : meetings.filter((m) => {
          const created = Date.parse(m.created_at);
          return Number.isNaN(created) || created >= began - BEGAN_SLACK_MS;
        });
  for (const meeting of candidates) {
    const metadata = await invoke("api_get_meeting_metadata", { meetingId: meeting.id });
    if (metadata.folder_path === folder) return meeting.id;
  }
  return null;
}

function beganOf(state: RecordingState): number | null {
  const seconds = state.recording_duration;
  return seconds === null ? null : Date.now() - seconds * 1000;
}

// The folder of the recording that runs now, tying the notes for the next recording to it; null
// when none runs or its folder is not known.
export interface HeldFor {
  folder: string | null;
  began: number | null;
  notes: string;
}

export async function followRunningRecording(known?: RecordingState): Promise<HeldFor> {
  const state = known ?? (await invoke("get_recording_state"));
  const folder = state.is_recording ? await invoke("get_meeting_folder_path") : null;
  if (folder === null) return { folder: null, began: null, notes: heldNotes(null) };
  const began = beganOf(state);
  return { folder, began, notes: tieHeldNotes(folder, began) };
}

// Adds the notes of every recording that is over to its stored meeting. Notes whose meeting does
// not exist yet stay held for the next attempt.
export async function deliverHeldNotes(): Promise<void> {
  if (readAll().length === 0) return;
  const { folder: running } = await followRunningRecording();
  for (const entry of readAll()) {
    if (entry.folder === null || entry.folder === running) continue;
    const meetingId = await meetingOfFolder(entry.folder, entry.began);
    if (meetingId === null) continue;
    // Read again: the entry may have grown in another window meanwhile.
    const text = heldNotes(entry.folder);
    await addNotesToMeeting(meetingId, text);
    if (heldNotes(entry.folder) === text) releaseHeldNotes(entry.folder);
  }
}

// Calls `changed` whenever another window of the program changes the held notes.
export function followHeldNotes(changed: () => void): () => void {
  const listener = (e: StorageEvent) => {
    if (e.key === HELD || e.key === null) changed();
  };
  addEventListener("storage", listener);
  return () => removeEventListener("storage", listener);
}
