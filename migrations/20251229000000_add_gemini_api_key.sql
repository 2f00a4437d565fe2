ALTER TABLE settings ADD COLUMN geminiApiKey TEXT;
