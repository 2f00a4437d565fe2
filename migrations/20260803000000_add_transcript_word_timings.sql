-- JSON array of {"w", "s", "e"} objects; NULL for older rows and engines without word timings.
ALTER TABLE transcripts ADD COLUMN word_timings TEXT;
