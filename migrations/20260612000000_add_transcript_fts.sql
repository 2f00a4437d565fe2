-- Full-text index over the segment texts. External content: the index keeps no copy of the
-- text and reads matching rows from transcripts by rowid. remove_diacritics 2 lets a search
-- without accents find words written with them.
CREATE VIRTUAL TABLE IF NOT EXISTS transcripts_fts USING fts5(
    transcript,
    content='transcripts',
    content_rowid='rowid',
    tokenize='unicode61 remove_diacritics 2'
);

-- The triggers are the only synchronisation between the table and its index.
CREATE TRIGGER IF NOT EXISTS transcripts_fts_ai AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_fts(rowid, transcript) VALUES (new.rowid, new.transcript);
END;

CREATE TRIGGER IF NOT EXISTS transcripts_fts_ad AFTER DELETE ON transcripts BEGIN
    INSERT INTO transcripts_fts(transcripts_fts, rowid, transcript)
    VALUES ('delete', old.rowid, old.transcript);
END;

CREATE TRIGGER IF NOT EXISTS transcripts_fts_au AFTER UPDATE OF transcript ON transcripts BEGIN
    INSERT INTO transcripts_fts(transcripts_fts, rowid, transcript)
    VALUES ('delete', old.rowid, old.transcript);
    INSERT INTO transcripts_fts(rowid, transcript) VALUES (new.rowid, new.transcript);
END;

-- Segments stored before the index existed become searchable at once.
INSERT INTO transcripts_fts(rowid, transcript)
SELECT rowid, transcript FROM transcripts;
