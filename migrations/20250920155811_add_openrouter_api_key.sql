-- Rebuilds settings with one more key column; rows are copied by position.
CREATE TABLE IF NOT EXISTS settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
);

INSERT INTO settings_new SELECT *, NULL as openRouterApiKey FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;
