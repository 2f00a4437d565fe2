-- Every start marks the summaries left running as failed: this index finds them without reading
-- every stored summary.
CREATE INDEX IF NOT EXISTS idx_summary_processes_pending ON summary_processes(status) WHERE status = 'PENDING';
