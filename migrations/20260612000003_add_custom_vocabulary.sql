ALTER TABLE settings ADD COLUMN customVocabulary TEXT;
