// Meetings the meeting page's tests store through the bridge, as a finished recording leaves them.
import assert from "node:assert/strict";

export const LINES = [
  ["Anna", "The quarterly budget review is on track."],
  ["Bob", "Anna sends the report on Friday."],
  ["Anna", "Then we close the quarter."],
];

// Transcript segments of [speaker, text] lines, one every `step` seconds.
export function segments(lines, step = 3) {
  return lines.map(([speaker, text], i) => ({
    id: "seg_" + i, text, timestamp: "t" + i, audio_start_time: i * step, audio_end_time: i * step + step - 0.5,
    duration: step - 0.5, speaker, word_timings: null,
  }));
}

// The library's record that the program made `folder` (as the recorder writes it when a recording
// starts): only such a folder is one the pages may read and the program writes into.
// `finished` false: a recording still under way (or cut off by a crash).
export function recordMade(app, folder, madeBy = "recorder", finished = true) {
  const text = (value) => "'" + value.replaceAll("'", "''") + "'";
  app.sql("INSERT OR REPLACE INTO made_meeting_folders (folder_path, made_by, finished, created_at) VALUES (" +
          text(folder) + ", " + text(madeBy) + ", " + (finished ? 1 : 0) + ", '2026-01-05T09:00:00+00:00')");
}

// Stores a meeting (its folder, when given, as one the recorder made unless `made` is false) and
// answers its id.
export async function saveMeeting(app, title, transcripts, folderPath = null, { made = true } = {}) {
  const answer = await app.call("api_save_transcript", { meetingTitle: title, transcripts, folderPath });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  if (folderPath !== null && made) recordMade(app, folderPath);
  return answer.body.meeting_id;
}
