-- The meeting list is read newest first, meetings of one time in the order they were stored:
-- walking this index gives the rows in that order, instead of sorting every row (with the texts
-- the list shows) on each read.
CREATE INDEX IF NOT EXISTS idx_meetings_created_at ON meetings(created_at DESC);
