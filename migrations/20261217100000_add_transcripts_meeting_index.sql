-- Every read of one meeting's segments, and the meeting list's length and speaker count per
-- meeting, looks them up by meeting: without this index each such lookup reads the whole table.
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_id ON transcripts(meeting_id);
