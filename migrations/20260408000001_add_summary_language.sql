ALTER TABLE settings ADD COLUMN summaryLanguage TEXT DEFAULT 'auto';
