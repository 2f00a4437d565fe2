ALTER TABLE meetings ADD COLUMN confirmed_speakers TEXT;
