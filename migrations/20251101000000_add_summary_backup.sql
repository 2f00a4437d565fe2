-- The previous summary survives a failed or cancelled regeneration.
ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
