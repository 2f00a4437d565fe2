ALTER TABLE transcript_settings ADD COLUMN customTranscriptConfig TEXT;
