-- The folders of meetings the user deleted. Their recordings stay on disk, but a folder listed
-- here is never offered again among the recordings that are not in the library.
CREATE TABLE IF NOT EXISTS deleted_meeting_folders (
    folder_path TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL
);
