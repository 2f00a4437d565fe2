ALTER TABLE meetings ADD COLUMN participants TEXT;
