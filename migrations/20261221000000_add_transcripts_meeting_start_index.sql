-- The meeting list's first line of each meeting is its earliest timed segment: with this index
-- it is found by one look-up per meeting instead of sorting the meeting's segments.
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_start ON transcripts(meeting_id, audio_start_time);
