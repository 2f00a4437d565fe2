ALTER TABLE meetings ADD COLUMN meeting_link TEXT;
