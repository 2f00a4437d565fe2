ALTER TABLE settings ADD COLUMN lastTemplateId TEXT DEFAULT 'standard_meeting';
ALTER TABLE settings ADD COLUMN customTemplatesDir TEXT;
