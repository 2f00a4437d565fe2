ALTER TABLE transcripts ADD COLUMN speaker TEXT;
