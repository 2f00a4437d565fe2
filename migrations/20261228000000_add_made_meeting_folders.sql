-- The meeting folders the program made itself (a recording, an import, a link import). Only these
-- are the program's to write its own files into, and only these may the interface's file commands
-- reach; a folder that merely holds a metadata.json never is one. "finished" is 0 while the
-- recording or import that made the folder has not ended.
CREATE TABLE IF NOT EXISTS made_meeting_folders (
    folder_path TEXT PRIMARY KEY,
    made_by TEXT NOT NULL,
    finished INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

-- Meetings an older version recorded are marked once, by the next start, from their folders; a
-- new library has none to mark.
CREATE TABLE IF NOT EXISTS made_meeting_folders_upgrade (
    pending INTEGER NOT NULL
);
INSERT INTO made_meeting_folders_upgrade (pending) SELECT 1 WHERE EXISTS (SELECT 1 FROM meetings);
