-- What the meeting list shows of each meeting, kept on its row so that the list is one read of
-- the meetings table: the latest segment end, the number of distinct speakers, whether a
-- completed summary and any segment exist, the start of the first non-blank segment and of the
-- completed summary's Markdown. A row whose segments or summary changed is marked stale by the
-- triggers below; the list computes a stale row's figures itself, and the writers bring stale
-- rows up to date before they commit.
ALTER TABLE meetings ADD COLUMN list_duration_seconds REAL;
ALTER TABLE meetings ADD COLUMN list_speaker_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN list_has_summary INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN list_has_transcript INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN list_first_transcript TEXT;
ALTER TABLE meetings ADD COLUMN list_summary_markdown TEXT;
ALTER TABLE meetings ADD COLUMN list_stale INTEGER NOT NULL DEFAULT 1;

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

-- The meetings stored so far.
UPDATE meetings SET
    list_duration_seconds = (SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = meetings.id),
    list_speaker_count = (SELECT COUNT(DISTINCT t.speaker) FROM transcripts t
                          WHERE t.meeting_id = meetings.id AND t.speaker IS NOT NULL AND t.speaker != ''),
    list_has_summary = EXISTS(SELECT 1 FROM summary_processes sp WHERE sp.meeting_id = meetings.id
                              AND sp.status = 'completed' AND sp.result IS NOT NULL),
    list_has_transcript = EXISTS(SELECT 1 FROM transcripts t WHERE t.meeting_id = meetings.id),
    list_first_transcript = COALESCE(
        (SELECT substr(t.transcript, 1, 400) FROM transcripts t WHERE t.meeting_id = meetings.id
         AND t.audio_start_time IS NOT NULL AND trim(t.transcript) != '' ORDER BY t.audio_start_time, t.rowid LIMIT 1),
        (SELECT substr(t.transcript, 1, 400) FROM transcripts t WHERE t.meeting_id = meetings.id
         AND t.audio_start_time IS NULL AND trim(t.transcript) != '' ORDER BY t.rowid LIMIT 1)),
    list_summary_markdown = (SELECT substr(COALESCE(
        CASE json_type(sp.result, '$.markdown') WHEN 'text' THEN json_extract(sp.result, '$.markdown') END,
        CASE json_type(sp.result) WHEN 'text' THEN json_extract(sp.result, '$') END), 1, 2000)
        FROM summary_processes sp WHERE sp.meeting_id = meetings.id AND sp.status = 'completed'
        AND json_valid(sp.result)),
    list_stale = 0
WHERE list_stale = 1;
