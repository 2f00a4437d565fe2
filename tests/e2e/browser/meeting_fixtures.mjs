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

// Stores a meeting and answers its id.
export async function saveMeeting(app, title, transcripts, folderPath = null) {
  const answer = await app.call("api_save_transcript", { meetingTitle: title, transcripts, folderPath });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.meeting_id;
}
