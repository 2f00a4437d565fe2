-- What the meeting list shows of each meeting, kept on its row so that the list is one read of
-- the meetings table: the latest segment end, the number of distinct speakers, whether a
-- completed summary and any segment exist, and the line shown under the title with its source
-- ("summary" or "transcript"). A row whose segments or summary changed is marked stale by the
-- triggers below; the list computes a stale row's figures itself, and the program brings stale
-- rows up to date (the writers before they commit, and every row stored so far when it opens the
-- database, for the line is made by the program).
ALTER TABLE meetings ADD COLUMN list_duration_seconds REAL;
ALTER TABLE meetings ADD COLUMN list_speaker_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN list_has_summary INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN list_has_transcript INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN list_first_line TEXT;
ALTER TABLE meetings ADD COLUMN list_first_line_from TEXT;
ALTER TABLE meetings ADD COLUMN list_stale INTEGER NOT NULL DEFAULT 1;

-- For a meeting made from a recording or an imported file: when the recording began (RFC 3339)
-- and how long its audio is, in seconds, as its folder's metadata says. NULL when not known.
ALTER TABLE meetings ADD COLUMN recording_started_at TEXT;
ALTER TABLE meetings ADD COLUMN audio_seconds REAL;

-- The stale rows are found without reading the others.
CREATE INDEX IF NOT EXISTS idx_meetings_list_stale ON meetings(id) WHERE list_stale = 1;

-- Every change to a meeting's segments or summary marks its row; a row already marked is left
-- alone, so a long run of inserts touches the meeting row once.
CREATE TRIGGER IF NOT EXISTS meetings_list_transcripts_ai AFTER INSERT ON transcripts BEGIN
    UPDATE meetings SET list_stale = 1 WHERE id = new.meeting_id AND list_stale = 0;
END;

CREATE TRIGGER IF NOT EXISTS meetings_list_transcripts_ad AFTER DELETE ON transcripts BEGIN
    UPDATE meetings SET list_stale = 1 WHERE id = old.meeting_id AND list_stale = 0;
END;

CREATE TRIGGER IF NOT EXISTS meetings_list_transcripts_au
AFTER UPDATE OF meeting_id, transcript, speaker, audio_start_time, audio_end_time ON transcripts BEGIN
    UPDATE meetings SET list_stale = 1 WHERE id IN (old.meeting_id, new.meeting_id) AND list_stale = 0;
END;

CREATE TRIGGER IF NOT EXISTS meetings_list_summary_ai AFTER INSERT ON summary_processes BEGIN
    UPDATE meetings SET list_stale = 1 WHERE id = new.meeting_id AND list_stale = 0;
END;

CREATE TRIGGER IF NOT EXISTS meetings_list_summary_ad AFTER DELETE ON summary_processes BEGIN
    UPDATE meetings SET list_stale = 1 WHERE id = old.meeting_id AND list_stale = 0;
END;

CREATE TRIGGER IF NOT EXISTS meetings_list_summary_au
AFTER UPDATE OF meeting_id, status, result ON summary_processes BEGIN
    UPDATE meetings SET list_stale = 1 WHERE id IN (old.meeting_id, new.meeting_id) AND list_stale = 0;
END;
