ALTER TABLE meetings ADD COLUMN calendar_event_key TEXT;
