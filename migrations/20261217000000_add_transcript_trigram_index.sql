-- Substring index for the literal search: every run of three characters of each segment text,
-- case folded. It holds no text (contentless), no positions and no lengths; it only narrows the
-- candidate rows, whose own text the search still compares. Two spaces pad each text so that every
-- character, the last ones too, begins a trigram: a query of one or two characters then finds
-- its candidates among the trigrams that begin with it, listed by the vocabulary table.
CREATE VIRTUAL TABLE IF NOT EXISTS transcripts_trigram USING fts5(
    transcript,
    content='',
    detail=none,
    columnsize=0,
    tokenize='trigram'
);

CREATE VIRTUAL TABLE IF NOT EXISTS transcripts_trigram_terms USING fts5vocab(transcripts_trigram, 'row');

-- A contentless index forgets a row only when given the very value it indexed.
CREATE TRIGGER IF NOT EXISTS transcripts_trigram_ai AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_trigram(rowid, transcript) VALUES (new.rowid, new.transcript || '  ');
END;

CREATE TRIGGER IF NOT EXISTS transcripts_trigram_ad AFTER DELETE ON transcripts BEGIN
    INSERT INTO transcripts_trigram(transcripts_trigram, rowid, transcript)
    VALUES ('delete', old.rowid, old.transcript || '  ');
END;

CREATE TRIGGER IF NOT EXISTS transcripts_trigram_au AFTER UPDATE OF transcript ON transcripts BEGIN
    INSERT INTO transcripts_trigram(transcripts_trigram, rowid, transcript)
    VALUES ('delete', old.rowid, old.transcript || '  ');
    INSERT INTO transcripts_trigram(rowid, transcript) VALUES (new.rowid, new.transcript || '  ');
END;

INSERT INTO transcripts_trigram(rowid, transcript)
SELECT rowid, transcript || '  ' FROM transcripts;
